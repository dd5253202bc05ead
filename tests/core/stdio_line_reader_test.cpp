#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/stdio/line_reader.h"

namespace tessaron::core::stdio {
namespace stdio_line_reader_test {

struct Read {
  std::vector<std::string> lines;
  std::string error;  // empty when the input simply ended
};

// Feeds `input` through a pipe in pieces of `piece` bytes and reads it all.
Read read_all(const std::string& input, std::size_t piece) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  std::jthread writer([fd = base::UniqueFd(fds[1]), input, piece]() {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::string part = input.substr(at, piece);
      if (::write(fd.get(), part.data(), part.size()) < 0) return;
    }
  });
  LineReader reader(read_end.get());
  Read out;
  while (true) {
    LineReader::Next next = reader.next();
    if (next.status == LineReader::Status::Line) {
      out.lines.push_back(next.line);
      continue;
    }
    if (next.status == LineReader::Status::Error) out.error = next.error;
    // Sticky: the same outcome again.
    EXPECT_EQ(reader.next().status, next.status);
    return out;
  }
}

TEST(LineReader, SplitsLines) {
  const std::string long_line(3 * LineReader::kReadSize + 5, 'x');
  struct Case {
    const char* name;
    std::string input;
    Read expected;
  };
  const Case cases[] = {
      {"plain", "a\nb\n", {{"a", "b"}, ""}},
      {"one carriage return dropped", "a\r\nb\r\r\n", {{"a", "b\r"}, ""}},
      {"a lone carriage return stays", "a\rb\n", {{"a\rb"}, ""}},
      {"last line without a line feed", "a\nlast", {{"a", "last"}, ""}},
      {"empty lines kept", "\n\n", {{"", ""}, ""}},
      {"nothing", "", {{}, ""}},
      {"longer than a read", long_line + "\nz", {{long_line, "z"}, ""}},
      {"invalid UTF-8 ends the reading",
       "a\n\xff\nb\n",
       {{"a"}, "stream did not contain valid UTF-8"}},
      {"a code point split across reads", "\xE2\x80\x94\n", {{"\xE2\x80\x94"}, ""}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      const Read got = read_all(c.input, piece);
      EXPECT_EQ(got.lines, c.expected.lines) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.error, c.expected.error) << c.name << " in pieces of " << piece;
    }
  }
}

}  // namespace stdio_line_reader_test
}  // namespace tessaron::core::stdio
