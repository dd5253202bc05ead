#pragma once

// Runs Python as a test oracle: `python3 -c CODE ARGS...` with each argument
// passed as its own word, and returns what it printed on standard output
// (trailing line feeds removed), or nullopt when python3 is missing or the
// run fails. Tests skip when it is nullopt.
//
//   auto version = test::python_output("import sys; print(sys.argv[1])", {"x"});

#include <optional>
#include <string>
#include <vector>

namespace tessaron::test {

std::optional<std::string> python_output(const std::string& code,
                                         const std::vector<std::string>& args = {});

}  // namespace tessaron::test
