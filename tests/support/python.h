#pragma once

// The Python that tests run as an oracle or a client: Debian's, which
// scripts/install-deps installs with the modules the tests use. Named by its
// path, so that no version manager's shim found first on PATH is paid on
// every start (a pyenv shim took 0.7 s of CPU, the interpreter 0.06 s).

namespace tessaron::test {

inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace tessaron::test
