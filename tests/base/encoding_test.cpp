#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaron::base {
namespace {

TEST(DecodeBodyText, CharsetAndByteOrderMark) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"plain utf-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"utf-8 bom removed", "\xEF\xBB\xBFok", "", "ok"},
      {"utf-16le bom wins over charset", std::string("\xFF\xFEo\0k\0", 6),
       "text/plain; charset=utf-8", "ok"},
      {"utf-16be bom", std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {"charset latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted charset", "caf\xE9", "text/plain;charset=\"windows-1252\"", "caf\xC3\xA9"},
      {"utf-16 label means little-endian", std::string("o\0k\0", 4), "text/plain; charset=utf-16",
       "ok"},
      {"unknown charset falls back to utf-8", "caf\xC3\xA9", "text/plain; charset=no-such-set",
       "caf\xC3\xA9"},
      {"malformed utf-8 replaced",
       "a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"odd utf-16 tail replaced", std::string("\xFF\xFEo\0k", 5), "", "o\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::base
