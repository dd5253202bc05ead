#pragma once

// Runs a program to its end and collects what it wrote, for the tests that
// drive the built executable (directly or through a Python client).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/spawn.h"
#include "support/child_limit.h"

namespace tessaron::test {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  bool signalled = false;
};

// `program` with `args` and `env` added to this process's environment. The
// limit only stops a hung run; no test is about it.
inline Outcome run_program(const std::string& program, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  base::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env = std::move(env);
  auto done = base::run_and_collect(options, test::helper_limit(std::chrono::seconds(600)));
  EXPECT_TRUE(done) << program;
  if (!done) return {};
  return Outcome{done->out, done->err, done->status.code().value_or(-1),
                 done->status.signal().has_value()};
}

}  // namespace tessaron::test
