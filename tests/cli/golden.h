#pragma once

// One row of a command-line golden table and its check, shared by the tests
// of the parsed command line and of the built program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::test {

struct Golden {
  const char* name;
  std::vector<const char*> args;  // after the program name
  int status;
  const char* out;      // exact, or nullptr to check `out_has`
  const char* out_has;  // a part of standard output
  const char* err_has;  // a part of standard error ("" for none at all)
};

inline void expect_golden(const Golden& row, int status, const std::string& out,
                          const std::string& err) {
  EXPECT_EQ(status, row.status) << row.name << "\n" << err;
  if (row.out) {
    EXPECT_EQ(out, row.out) << row.name;
  } else {
    EXPECT_NE(out.find(row.out_has), std::string::npos) << row.name << ": " << out;
  }
  if (std::string(row.err_has).empty()) {
    EXPECT_EQ(err, "") << row.name;
  } else {
    EXPECT_NE(err.find(row.err_has), std::string::npos) << row.name << ": " << err;
  }
}

}  // namespace tessaron::test
