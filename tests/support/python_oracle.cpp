/*
 * Builds a shell command from quoted words, runs it through popen and collects its standard
 * output.
 */
#include "support/python_oracle.h"

#include <cstdio>

#include "support/python.h"

namespace tessaron::test {
namespace {

// `text` as one single-quoted shell word.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::optional<std::string> python_output(const std::string& code,
                                         const std::vector<std::string>& args) {
  std::string command = std::string(kPython) + " -c " + shell_word(code);
  for (const auto& arg : args) command += " " + shell_word(arg);
  command += " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Checked after the loop has read to the end, so output printed before a failing exit is dropped
  // too.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tessaron::test
