#include "tools/files/grep_tool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"
#include "tools/tool_result_text.h"
#include "tools/util/clip.h"
#include "tools/util/truncate.h"

namespace tessaron::tools::files {
namespace files_grep_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_fake_executable;
using test::write_file;

std::set<std::string> line_set(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.insert(line.starts_with("./") ? line.substr(2) : line);  // grep -r writes "./"
  }
  return out;
}

bool never(const std::string&) { return false; }
bool always(const std::string&) { return true; }

class GrepToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src" / "a.ts", "const needle = 1;\nother\n");
    write_file(dir_ / "src" / "b.js", "NEEDLE upper\n");
    write_file(dir_ / "node_modules" / "m.ts", "needle in deps\n");
    write_file(dir_ / "src" / "a.js.map", "needle in map\n");
    write_file(dir_ / "-rf.txt", "needle dash\n--pre=x literal\n");
    write_file(dir_ / "long.txt", std::string(1200, 'q') + "needle\n");
  }
  ToolResult run(const json& args, CommandProbe probe) const {
    return GrepTool(dir_.path(), std::nullopt, base::real_clock(), std::move(probe))
        .execute(args, {});
  }
  TempDir dir_{"grep"};
};

TEST_F(GrepToolTest, RealProgramsAgree) {
  struct Case {
    const char* name;
    json args;
    std::set<std::string> expected;
  } cases[] = {
      {"exclusions", {{"pattern", "needle"}, {"path", "src"}}, {"a.ts:1:const needle = 1;"}},
      {"single_file", {{"pattern", "needle"}, {"path", "src/a.ts"}}, {"1:const needle = 1;"}},
      {"include",
       {{"pattern", "needle"}, {"include", "*.ts"}, {"path", "src"}},
       {"a.ts:1:const needle = 1;"}},
      {"ignore_case",
       {{"pattern", "needle"}, {"path", "src/b.js"}, {"ignore_case", true}},
       {"1:NEEDLE upper"}},
      {"pattern_like_option", {{"pattern", "--pre=x"}, {"path", "-rf.txt"}}, {"2:--pre=x literal"}},
      {"dash_target", {{"pattern", "dash"}, {"path", "-rf.txt"}}, {"1:needle dash"}},
  };
  for (const auto& c : cases) {
    for (bool rg : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (rg ? " rg" : " grep"));
      auto r = run(c.args, rg ? CommandProbe(always) : CommandProbe(never));
      EXPECT_FALSE(r.is_error) << text_of(r);
      EXPECT_EQ(line_set(text_of(r)), c.expected);
    }
  }
  for (bool rg : {true, false}) {
    SCOPED_TRACE(rg ? "rg" : "grep");
    auto probe = rg ? CommandProbe(always) : CommandProbe(never);
    EXPECT_EQ(text_of(run({{"pattern", "absent-word"}}, probe)), "No matches found.");
    auto bad = run({{"pattern", "["}, {"path", "src"}}, probe);
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(text_of(bad).starts_with("Error: ")) << text_of(bad);
    auto missing = run({{"pattern", "x"}, {"path", "nowhere"}}, probe);
    EXPECT_TRUE(missing.is_error);
    EXPECT_TRUE(text_of(missing).starts_with("Error: "));
  }
  auto bad_rg = run({{"pattern", "["}, {"path", "src"}}, always);
  EXPECT_TRUE(text_of(bad_rg).starts_with("Error: regex parse error")) << text_of(bad_rg);
  // rg's own preview of a long line, then our clip.
  for (bool rg : {true, false}) {
    auto long_line = text_of(run({{"pattern", "needle"}, {"path", "long.txt"}},
                                 rg ? CommandProbe(always) : CommandProbe(never)));
    EXPECT_TRUE(long_line.ends_with("[1 long line(s) clipped to 1000 chars each]")) << long_line;
  }
}

// Searches at once with descriptors for only a few of their starts: a
// search starts where there is room for it, the others wait their turn
// holding nothing (were each to hold its place and wait for more, none
// would go on: all were answered "Search timed out after 30s" where the
// threads started together, as under ThreadSanitizer), one that finds none
// free waits for room within its own bounds, and every one answers its
// matches (the soft limit lowered here, and restored).
TEST_F(GrepToolTest, SearchesShortOfDescriptorsWaitForRoomAndAllAnswer) {
  const auto search = [this] { return run({{"pattern", "needle"}, {"path", "src"}}, never); };
  // Searches at once first with descriptors to spare: UndefinedBehavior-
  // Sanitizer's check of an object's dynamic type (vptr) looks at memory
  // through a pipe of its own where its small cache of types misses, and
  // reports a false error where that pipe cannot be made; the types the
  // searches use are in that cache from here.
  {
    std::vector<std::jthread> warm;
    for (int i = 0; i < 16; ++i) warm.emplace_back([&search] { (void)search(); });
  }
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  constexpr int kSearches = 16;
  std::vector<ToolResult> answers(kSearches);
  std::latch limited(1);
  bool lowered = false;
  {
    // The threads are made first, with descriptors to spare: the check of
    // a new thread's type (above) may miss that cache.
    std::vector<std::jthread> searches;
    for (int i = 0; i < kSearches; ++i) {
      searches.emplace_back([&answers, &search, &limited, i] {
        limited.wait();
        answers[i] = search();
      });
    }
    struct rlimit tight = before;
    tight.rlim_cur = open_now + 12;
    lowered = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    limited.count_down();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(lowered);
  for (const ToolResult& answer : answers) {
    const std::string text = text_of(answer);
    EXPECT_FALSE(answer.is_error) << text;
    EXPECT_NE(text.find("a.ts"), std::string::npos) << text;
  }
}

// Without /dev/null (a minimal container) the probe for rg still answers
// and the search runs, whichever program it takes.
TEST_F(GrepToolTest, WithoutTheNullDeviceTheProbeAndTheSearchWork) {
  for (const int error : {ENOENT, EACCES}) {
    SCOPED_TRACE(error);
    test::FailingChildOps ops;
    ops.null_device_error = error;
    EXPECT_TRUE(command_exists("sh"));
    EXPECT_FALSE(command_exists("tessaron-no-such-program-q7"));
    const ToolResult r = GrepTool(dir_.path(), std::nullopt, base::real_clock(), {}, ops)
                             .execute({{"pattern", "needle"}, {"path", "src"}}, {});
    EXPECT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(line_set(text_of(r)), (std::set<std::string>{"a.ts:1:const needle = 1;"}));
  }
}

class FakeRgTest : public GrepToolTest {
 protected:
  // A fake rg in bin/ that records its argv, cwd and stdin, prints `out`,
  // sleeps `sleep` seconds and exits with `code`.
  void fake(const std::string& out, int code, const std::string& err = "",
            const std::string& sleep = "0") {
    const std::string log = (dir_ / "log").string();
    write_fake_executable(dir_ / "bin", "rg",
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log +
                              ".argv'\npwd > '" + log + ".cwd'\ncat > '" + log +
                              ".stdin'\necho $$ > '" + log + ".pid'\nsleep " + sleep +
                              "\nprintf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\nexit " +
                              std::to_string(code) + "\n");
  }
  ToolResult call(const json& args, const base::Clock& clock = base::real_clock(),
                  const ToolContext& context = {}, base::ChildOps& ops = base::posix_child_ops()) {
    // The search's steps run aside and may outlive a call answered at its
    // limit or cancel: the probe owns what it counts.
    auto probe = [probes = probes_](const std::string&) {
      ++*probes;
      return false;
    };
    return GrepTool(dir_.path(), dir_ / "bin", clock, probe, ops).execute(args, context);
  }
  std::shared_ptr<std::atomic<int>> probes_ = std::make_shared<std::atomic<int>>(0);
};

// A folder is searched from within it with nothing on standard input; a
// file is handed to the program as its standard input, opened where the
// path resolved, never by its name.
TEST_F(FakeRgTest, CompanionGetsExactArgumentsAndTheFileAsStdin) {
  fake("x\n", 0);
  auto r = call({{"pattern", "-p"}, {"path", "src"}, {"include", "*.ts"}, {"ignore_case", true}});
  EXPECT_EQ(text_of(r), "x");
  EXPECT_EQ(probes_->load(), 0);
  EXPECT_EQ(read_file(dir_ / "log.argv"),
            "-n\n--no-heading\n--color\nnever\n--max-count\n100\n--max-columns\n1000\n"
            "--max-columns-preview\n-i\n--glob\n!node_modules/**\n--glob\n!**/*.map\n--glob\n*.ts\n"
            "-e\n-p\n--\n.\n");
  EXPECT_EQ(read_file(dir_ / "log.cwd"), (dir_ / "src").string() + "\n");
  EXPECT_EQ(read_file(dir_ / "log.stdin"), "");
  call({{"pattern", "p"}, {"path", "src/a.ts"}, {"ignore_case", "true"}});
  EXPECT_EQ(read_file(dir_ / "log.argv"),
            "-n\n--no-heading\n--color\nnever\n--max-count\n100\n--max-columns\n1000\n"
            "--max-columns-preview\n-e\np\n--\n-\n");
  EXPECT_EQ(read_file(dir_ / "log.stdin"), read_file(dir_ / "src" / "a.ts"));
}

TEST_F(FakeRgTest, ExitCodesAndOutputRules) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::string err;
    std::string expected;
    bool is_error = false;
  } cases[] = {
      {"exit1_blank", " \n", 1, "noise", "No matches found."},
      {"exit2_stderr", "", 2, "regex parse error: x", "Error: regex parse error: x", true},
      // What the program could not search is said beside what it found.
      {"lines_with_failure", "a:1:x\n", 2, "warn", "a:1:x\n\n[not searched: warn]"},
      {"lines_with_warning", "a:1:x\n", 0, "warn", "a:1:x"},
      {"carriage_return_line", "\r\n", 0, "", "\r"},
      {"nothing", "\n\n", 0, "", "No matches found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.out, c.code, c.err);
    auto r = call({{"pattern", "x"}});
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

TEST_F(FakeRgTest, FailedReadsAndWaitsAreErrors) {
  using Ops = test::FailingChildOps;
  const std::string marker(Ops::kFailMarker);
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::function<void(Ops&)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"stdout read fails", "a:1:x\n" + marker, "", [](Ops& ops) { ops.read_error = EIO; },
       "Error: Input/output error"},
      {"stderr read fails", "a:1:x\n", marker, [](Ops& ops) { ops.read_error = EIO; },
       "Error: Input/output error"},
      {"poll fails", "a:1:x\n", "",
       [](Ops& ops) {
         ops.poll_failures = -1;
         ops.poll_error = EINVAL;
       },
       "Error: Invalid argument"},
      {"the wait fails", "a:1:x\n", "", [](Ops& ops) { ops.waitpid_error = ECHILD; },
       "Error: No child processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.out, 0, c.err);
    Ops ops;
    c.arrange(ops);
    const ToolResult r = call({{"pattern", "x"}}, base::real_clock(), {}, ops);
    EXPECT_EQ(r, ToolResult::error(c.expected));
  }
}

TEST_F(FakeRgTest, NulBytesAreRefusedBeforeTheSearch) {
  fake("x\n", 0);
  const std::string nul("\0", 1);
  struct Case {
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"pattern", "a" + nul + "b"}}, "Error: pattern contains a NUL byte"},
      {{{"pattern", "a"}, {"path", "src" + nul + "/.."}}, "Error: path contains a NUL byte"},
      {{{"pattern", "a"}, {"include", "*.ts" + nul}}, "Error: include contains a NUL byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.args), ToolResult::error(c.expected)) << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(dir_ / "log.argv")) << "the search program ran";
}

// At its limit or on cancel the program is ended with what it started:
// a program that would run for 1000 s, and its own child, are gone and
// reaped, whatever they would have done.
TEST_F(FakeRgTest, TimerAndCancellationEndTheProgramAndItsChildren) {
  const std::string log = (dir_ / "log").string();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "timer");
    fs::remove(dir_ / "log.pid");
    write_fake_executable(dir_ / "bin", "rg",
                          "sleep 1000 &\necho \"$$ $!\" > '" + log + ".tmp'\nmv '" + log +
                              ".tmp' '" + log + ".pid'\nwait\n");
    base::FakeClock clock;
    std::stop_source stop;
    ToolContext context;
    context.cancel = stop.get_token();
    std::optional<ToolResult> result;
    std::jthread runner([&] { result = call({{"pattern", "x"}}, clock, context); });
    ASSERT_TRUE(clock.await_blocked_waits(1));
    std::string pids;
    ASSERT_TRUE(tessaron::test::eventually([&] {
      pids = read_file(dir_ / "log.pid");
      return !pids.empty();
    }));
    if (cancel) {
      stop.request_stop();
    } else {
      clock.advance(std::chrono::seconds(30));
    }
    runner.join();
    EXPECT_EQ(text_of(*result), cancel ? "Search cancelled" : "Search timed out after 30s");
    std::istringstream in(pids);
    pid_t program = 0;
    pid_t its_child = 0;
    in >> program >> its_child;
    EXPECT_TRUE(
        tessaron::test::eventually([program] { return tessaron::test::process_reaped(program); }));
    EXPECT_TRUE(tessaron::test::eventually(
        [its_child] { return tessaron::test::process_gone(its_child); }));
  }
}

// A program that writes one line without end (no rg: GNU grep over a
// minified file; an rg that writes /dev/zero) is read as it comes and
// answered at the limit: the line is held no further than the clip needs.
TEST_F(FakeRgTest, AnEndlessLineIsReadToTheLimit) {
  const fs::path started = dir_ / "started";
  write_fake_executable(dir_ / "bin", "rg",
                        ": > '" + started.string() + "'\nyes xxxxxxxxxxxxxxx | tr -d '\\n'\n");
  base::FakeClock clock;
  std::optional<ToolResult> result;
  std::jthread runner([&] { result = call({{"pattern", "x"}}, clock); });
  // The limit comes once the line is being read, not while the program is
  // still being found.
  ASSERT_TRUE(tessaron::test::eventually([&] { return fs::exists(started); }));
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(std::chrono::seconds(30));
  runner.join();
  EXPECT_EQ(text_of(*result), "Search timed out after 30s");
}

// A line of any length, fed in pieces of any size, is shown as the clip
// of the whole line shows it, though only its head and tail are held.
TEST(SearchOutputFormatterTest, ALongLineIsShownAsItsWholeClip) {
  std::string line = "f.txt:1:";
  for (int i = 0; line.size() < 3 * 1024 * 1024; ++i) line += "\xce\xbb" + std::to_string(i) + " ";
  line += "end";
  const std::string expected =
      util::clip_line_for_display(line).text + "\n\n[1 long line(s) clipped to 1000 chars each]";
  for (const std::size_t piece : {std::size_t{1} << 16, std::size_t{4093}, line.size() + 1}) {
    SCOPED_TRACE(piece);
    SearchOutputFormatter f;
    const std::string all = line + "\nnext:1:x\n";
    for (std::size_t i = 0; i < all.size(); i += piece) f.feed(all.substr(i, piece));
    EXPECT_EQ(f.finish(), util::clip_line_for_display(line).text +
                              "\nnext:1:x\n\n[1 long line(s) clipped to 1000 chars each]");
  }
  SearchOutputFormatter unended;
  unended.feed(line);
  EXPECT_EQ(unended.finish(), expected);
}

TEST(SearchOutputFormatterTest, CapsLikeTruncateHead) {
  // 150 short lines: 100 kept.
  SearchOutputFormatter lines;
  for (int i = 0; i < 150; ++i) lines.feed("f" + std::to_string(i % 3) + ":1:x\n");
  EXPECT_TRUE(
      lines.finish().ends_with("\n\n[showing 100 of 150 matches. output capped at 16KB. "
                               "Narrow path/include for more]"));
  // Byte cap at the edge: fed in odd chunks, the result equals truncate_head's.
  for (std::size_t last : {16383u - 99u * 164u - 99u, 16384u - 99u * 164u - 99u}) {
    std::string raw;
    for (int i = 0; i < 99; ++i) raw += std::string(164, 'a') + "\n";
    raw += std::string(last, 'b') + "\n";
    for (std::string tail : {"", "c\n"}) {
      SearchOutputFormatter f;
      const std::string all = raw + tail;
      for (std::size_t i = 0; i < all.size(); i += 7) f.feed(all.substr(i, 7));
      std::string body = all.substr(0, all.size() - 1);
      auto expected = util::truncate_head(body, 100, 16384);
      EXPECT_TRUE(f.finish().starts_with(expected.content)) << last << " " << tail.size();
    }
  }
}

}  // namespace files_grep_tool_test
}  // namespace tessaron::tools::files
