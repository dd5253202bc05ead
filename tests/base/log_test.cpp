/*
 * Checks what the logger writes to standard error, how filter expressions select levels by target,
 * and how sinks are swapped. The active sink belongs to the whole process, so tests that install
 * the standard error sink do it in a child started by run_child, and the parent judges the text
 * that comes back. Filter and RecordingSink are tested in the parent itself, which must be left
 * without a sink, since a forked child starts with a copy of its state.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::base::log {
namespace log_test {

struct ChildOutput {
  std::string out;
  std::string err;
  // The raw status from waitpid, so 0 means a normal exit with code 0. It stays -1 if the pipes
  // could not be made, so a check for 0 then fails.
  int status = -1;
};

// Runs `body` in a forked child whose standard output and error are pipes,
// and collects both until the child exits.
ChildOutput run_child(const std::function<void()>& body) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    body();
    // _exit skips the exit handlers copied from the test process, but it also skips the flush of
    // stdio buffers, so that is done first.
    std::fflush(nullptr);
    _exit(0);
  }
  // The parent must give up its copies of the write ends: while one stays open, read never reports
  // the end of the stream and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildOutput result;
  // Both pipes are watched together. Reading one to its end first could hang, since the child
  // blocks once the other pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips an entry with a negative descriptor.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  waitpid(pid, &result.status, 0);
  return result;
}

void log_every_level(std::string_view target) {
  error(target, "e", {{"k", "v"}});
  warn(target, "w");
  info(target, "i");
  debug(target, "d");
  trace(target, "t");
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogTest, NothingIsWrittenBeforeASinkIsInstalled) {
  const ChildOutput child = run_child([] {
    log_every_level("tessaron_core::stdio");
    // A failed EXPECT in the child would not reach the parent's results, so the child reports
    // through its exit code instead.
    if (enabled(Level::Error, "tessaron_core::stdio")) std::_Exit(3);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
}

TEST(LogTest, StderrSinkWritesFilteredLinesOnStandardErrorOnly) {
  const ChildOutput child = run_child([] {
    // Set in the child only, so other tests keep their environment. The filter passes four levels
    // for tessaron_tools and two for other targets: 4 + 2 lines, then the info record is dropped
    // and the last warning makes seven.
    setenv("TESSARON_LOG", "warn,tessaron_tools=debug", 1);
    setenv("NO_COLOR", "1", 1);
    install_stderr_logging_from_env();
    log_every_level("tessaron_tools::write");
    log_every_level("tessaron_core::stdio");
    info("tessaron_core::stdio", "stdio starting", {{"runtime", "tessaron"}, {"version", "0.2.1"}});
    warn("tessaron_core", "two\nlines", {{"path", "/a b"}, {"empty", ""}, {"q", "say \"hi\""}});
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "");
  const std::vector<std::string> lines = split_lines(child.err);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  // Each pattern must match a whole line. Levels are padded to five characters, a line break in a
  // message is written as \n so the record stays on one line, and the values that are empty or
  // hold a space or a quote are quoted.
  const std::vector<std::string> expected = {
      time + "ERROR e k=v",
      time + " WARN w",
      time + " INFO i",
      time + "DEBUG d",
      time + "ERROR e k=v",
      time + " WARN w",
      time + R"( WARN two\\nlines path="/a b" empty="" q="say \\"hi\\"")",
  };
  ASSERT_EQ(lines.size(), expected.size()) << child.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])))
        << "line " << i << ": " << lines[i];
  }
}

TEST(LogTest, ColourFollowsNoColorAndABadFilterFallsBackToInfo) {
  struct Case {
    const char* name;
    const char* filter;    // nullptr: unset
    const char* no_color;  // nullptr: unset
    bool colour;
    std::size_t lines;  // of log_every_level
  };
  // An empty NO_COLOR value counts as unset. A filter that is missing, empty or unparsable gives
  // info, hence 3 lines, while off is a valid filter that gives none.
  const Case cases[] = {
      {"unset", nullptr, nullptr, true, 3},     {"empty no_color", "trace", "", true, 5},
      {"no_color set", "debug", "1", false, 4}, {"unparsable filter", "x=loud", "1", false, 3},
      {"empty filter", "", "1", false, 3},      {"off", "off", "1", false, 0},
  };
  for (const Case& c : cases) {
    const ChildOutput child = run_child([&] {
      install_stderr_logging(c.filter, c.no_color);
      log_every_level("tessaron_core::stdio");
    });
    EXPECT_EQ(split_lines(child.err).size(), c.lines) << c.name << ": " << child.err;
    EXPECT_EQ(child.err.find("\x1b[") != std::string::npos, c.colour) << c.name;
    if (c.colour) {
      EXPECT_THAT(child.err, testing::HasSubstr("\x1b[31mERROR\x1b[0m e")) << c.name;
    }
  }
}

TEST(LogTest, LinesFromSixteenThreadsStayWhole) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 300;
  const ChildOutput child = run_child([] {
    install_stderr_logging("info", "1");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          info("tessaron_test", "line", {{"thread", std::to_string(t)}, {"pad", padding}});
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  const std::vector<std::string> lines = split_lines(child.err);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The back reference demands 199 more of the first letter, 200 in all, so padding with another
  // thread's text mixed in does not match. The letter must also fit the number: thread 3 pads with
  // d.
  const std::regex whole(R"(\S+Z  INFO line thread=(\d+) pad=([a-p])\2{199})");
  std::vector<int> per_thread(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    ASSERT_EQ(m[2].str()[0], 'a' + t) << line;
    ++per_thread[t];
  }
  for (int count : per_thread) EXPECT_EQ(count, kPerThread);
}

TEST(LogTest, FilterPicksTheMostSpecificTarget) {
  struct Case {
    const char* expression;
    Level level;
    const char* target;
    bool allowed;
  };
  // A directive covers its target and what follows it after "::", so tessaron_tools_extra falls
  // back to the warn default. The longer tessaron_tools::write=error wins over
  // tessaron_tools=debug, even though it is stricter.
  const Case cases[] = {
      {"info", Level::Info, "any", true},
      {"info", Level::Debug, "any", false},
      {"INFO", Level::Info, "any", true},
      {"3", Level::Info, "any", true},
      {"warn,tessaron_tools=trace", Level::Trace, "tessaron_tools::write", true},
      {"warn,tessaron_tools=trace", Level::Trace, "tessaron_tools", true},
      {"warn,tessaron_tools=trace", Level::Info, "tessaron_tools_extra", false},
      {"warn,tessaron_tools=trace", Level::Warn, "tessaron_core", true},
      {"tessaron_tools=debug,tessaron_tools::write=error", Level::Warn, "tessaron_tools::write",
       false},
      {"tessaron_tools=debug,tessaron_tools::write=error", Level::Debug, "tessaron_tools::run",
       true},
      {"tessaron_tools=debug", Level::Error, "tessaron_core", false},  // no default: off
      {"tessaron_tools", Level::Trace, "tessaron_tools::x", true},     // bare target: all
      {"debug,info", Level::Debug, "a", false},                        // last default wins
      {"a=debug,a=error", Level::Warn, "a", false},                    // last of equal targets
      {"info, a = debug ,", Level::Debug, "a::b", true},               // spaces, empty directive
      {"off", Level::Error, "a", false},
      {"trace,a=off", Level::Error, "a", false},
  };
  for (const Case& c : cases) {
    const auto filter = Filter::parse(c.expression);
    ASSERT_TRUE(filter.has_value()) << c.expression;
    EXPECT_EQ(filter->allows(c.level, c.target), c.allowed)
        << c.expression << " " << to_text(c.level) << " " << c.target;
  }
  for (const char* bad : {"a=loud", "=info", "a b", "a[span]=info", "a=info=debug", "/x/"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogTest, RecordingSinkKeepsLinesAndScopedSinkRestoresThePreviousOne) {
  // Fails if an earlier test in this process left a sink installed; the last line checks the same
  // for later tests.
  EXPECT_FALSE(enabled(Level::Error, "t"));
  {
    auto outer = std::make_shared<RecordingSink>();
    ScopedSink outer_scope(outer);
    {
      // The inner sink replaces the outer one instead of adding to it: neither the warning nor the
      // dropped info line reaches outer, which ends with 2 lines. Leaving the block destroys
      // inner_scope and brings outer back.
      auto inner = std::make_shared<RecordingSink>(*Filter::parse("warn"));
      ScopedSink inner_scope(inner);
      EXPECT_FALSE(enabled(Level::Info, "t"));
      warn("t", "to inner", {{"a", "1"}});
      info("t", "dropped");
      EXPECT_EQ(inner->lines(), (std::vector<Line>{{Level::Warn, "t", "to inner", {{"a", "1"}}}}));
    }
    debug("u", "to outer");
    info("t", "also outer");
    EXPECT_EQ(outer->lines().size(), 2u);
    EXPECT_EQ(outer->lines_of("u"), (std::vector<Line>{{Level::Debug, "u", "to outer", {}}}));
  }
  EXPECT_FALSE(enabled(Level::Error, "t"));
}

TEST(LogTest, LevelNamesReadBack) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(level_from_text(to_text(level)), level);
  }
  EXPECT_EQ(level_from_text("Warning"), Level::Warn);
  // A filter accepts off, but it is not a level.
  EXPECT_FALSE(level_from_text("off").has_value());
}

}  // namespace log_test
}  // namespace tessaron::base::log
