// The reason-phrase table checked against Python's http.HTTPStatus, which
// keeps older names for four codes and names 418.

#include "base/http_status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/python_oracle.h"

namespace tessaron::base {
namespace http_status_test {

// Python's phrases by code, empty when python3 cannot run.
std::map<int, std::string> python_phrases() {
  // Prints one "value phrase" line for each code.
  auto out = test::python_output("import http\nfor s in http.HTTPStatus: print(s.value, s.phrase)");
  std::map<int, std::string> phrases;
  if (!out) return phrases;
  std::size_t pos = 0;
  while (pos < out->size()) {
    std::size_t eol = out->find('\n', pos);
    // A last line without a newline runs to the end of the output; `pos` then passes the size and
    // ends the loop.
    if (eol == std::string::npos) eol = out->size();
    std::string line = out->substr(pos, eol - pos);
    // Splitting at the first space only keeps phrases whole: "404 Not Found" gives 404 and "Not
    // Found".
    std::size_t space = line.find(' ');
    if (space != std::string::npos)
      phrases[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    pos = eol + 1;
  }
  return phrases;
}

TEST(HttpStatusTest, PhrasesWhereRfc9110AndPythonDiffer) {
  const std::map<int, std::optional<std::string_view>> ours = {
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Content"},
      {418, std::nullopt},
      {306, std::nullopt},
      {429, "Too Many Requests"},
      {0, std::nullopt},
      {-1, std::nullopt},
      {600, std::nullopt},
  };
  for (const auto& [code, phrase] : ours) EXPECT_EQ(http_reason_phrase(code), phrase) << code;
}

TEST(HttpStatusTest, AgreesWithPythonElsewhere) {
  std::map<int, std::string> python = python_phrases();
  if (python.empty()) GTEST_SKIP() << "python3 is not available";
  for (int code = 100; code < 600; ++code) {
    // These five codes are pinned by the test above, because the two tables differ there on
    // purpose.
    if (code == 413 || code == 414 || code == 416 || code == 422 || code == 418) continue;
    auto it = python.find(code);
    // Stays nullopt for a code Python does not know, so the loop catches extra entries in our
    // table as well as missing or different ones. Code 306, for one, must have no phrase.
    std::optional<std::string_view> expected;
    if (it != python.end()) expected = it->second;
    EXPECT_EQ(http_reason_phrase(code), expected) << code;
  }
}

}  // namespace http_status_test
}  // namespace tessaron::base
