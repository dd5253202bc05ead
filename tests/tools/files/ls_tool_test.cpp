#include "tools/files/ls_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/oneshot.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_ls_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

class LsToolTest : public ::testing::Test {
 protected:
  ToolResult run(const json& args, const ToolContext& context = {}) const {
    return LsTool(dir_.path()).execute(args, context);
  }
  TempDir dir_{"ls"};
};

TEST_F(LsToolTest, ListsSortedWithDirectoryMarks) {
  for (const char* name : {"b", "A", ".env", "a"}) write_file(dir_ / "mixed" / name, "");
  fs::create_directories(dir_ / "mixed" / "C");
  // The order of Python's sorted(names, key=lambda n: (n.lower(), n)); the
  // non-UTF-8 byte is U+DCFF there and U+FFFD here, both above "x".
  for (const char* name :
       {".env", "README", "readme", "\u03a3", "\u03a3\u0391\u03a3", "\u0130", "x\xff"}) {
    write_file(dir_ / "unicode" / name, "");
  }
  fs::create_directories(dir_ / "real");
  fs::create_symlink("real", dir_ / "dirlink");
  fs::create_directories(dir_ / "links");
  fs::create_symlink("../real", dir_ / "links" / "to_dir");
  fs::create_directories(dir_ / "empty");
  for (const char* name : {"1", "2", "3"}) write_file(dir_ / "three" / name, "");
  write_file(dir_ / "file.txt", "");
  struct Case {
    const char* name;
    json args;
    std::string expected;
    bool is_error = false;
  } cases[] = {
      {"mixed", {{"path", "mixed"}}, ".env\nA\na\nb\nC/"},
      {"unicode",
       {{"path", "unicode"}},
       ".env\n\u0130\nREADME\nreadme\nx\ufffd\n\u03a3\n\u03a3\u0391\u03a3"},
      {"link_to_dir_is_listed_as_name", {{"path", "links"}}, "to_dir"},
      {"listing_through_a_link", {{"path", "dirlink"}}, "(empty directory)"},
      {"empty", {{"path", "empty"}}, "(empty directory)"},
      {"limit",
       {{"path", "three"}, {"limit", 2}},
       "1\n2\n\n[2 entries limit reached. Use limit=4 for more]"},
      {"limit_exact", {{"path", "three"}, {"limit", 3u}}, "1\n2\n3"},
      {"limit_zero_is_one",
       {{"path", "three"}, {"limit", 0}},
       "1\n\n[1 entries limit reached. Use limit=2 for more]"},
      {"limit_string_default", {{"path", "three"}, {"limit", "1"}}, "1\n2\n3"},
      {"limit_float_default", {{"path", "three"}, {"limit", 1.0}}, "1\n2\n3"},
      {"not_a_directory",
       {{"path", "file.txt"}},
       "Not a directory: " + (dir_ / "file.txt").string(),
       true},
      {"missing", {{"path", "nope"}}, "Path not found: " + (dir_ / "nope").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

TEST_F(LsToolTest, ByteCapAndEntryLimitTogether) {
  // 600 names of 200 bytes: 500 taken, 51200 bytes hold 254 lines of 201.
  for (int i = 0; i < 600; ++i) {
    std::string n = std::to_string(1000 + i);
    write_file(dir_ / "big" / (n + std::string(196, 'x')), "");
  }
  auto text = text_of(run({{"path", "big"}}));
  EXPECT_TRUE(text.ends_with(
      "\n\n[500 entries limit reached. Use limit=1000 for more. 50KB limit reached]"))
      << text.substr(text.size() - 100);
  auto wide = text_of(run({{"path", "big"}, {"limit", std::uint64_t{18446744073709551615u}}}));
  EXPECT_TRUE(wide.ends_with("\n\n[50KB limit reached]"));
  EXPECT_EQ(std::count(wide.begin(), wide.end(), '\n'), 253 + 2);
}

TEST_F(LsToolTest, CancelledListingAborts) {
  write_file(dir_ / "a", "");
  std::stop_source stop;
  stop.request_stop();
  ToolContext context;
  context.cancel = stop.get_token();
  auto r = run(json::object(), context);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "Aborted");
  base::UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(list_directory(folder.get(), 10, std::nullopt)->truncated);
}

TEST_F(LsToolTest, SlowListingTimesOutAndItsResultIsDropped) {
  write_file(dir_ / "a", "");
  base::FakeClock clock;
  auto release = std::make_shared<base::OneShot<bool>>();
  auto finished = std::make_shared<base::OneShot<bool>>();
  LsTool tool(dir_.path(), clock, [release, finished] {
    release->wait();
    finished->set(true);
  });
  std::optional<ToolResult> result;
  std::jthread call([&] { result = tool.execute(json::object(), {}); });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(clock.blocked_waits(), 1u);
  clock.advance(std::chrono::seconds(2));
  call.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(text_of(*result), "List directory timed out (5s limit). Try a smaller directory.");
  release->set(true);
  finished->wait();  // the listing ran on after the call ended
}

TEST_F(LsToolTest, UnreadableDirectoryGivesTheSystemText) {
  LsTool tool(
      dir_.path(), base::real_clock(), {}, [](int, std::uint64_t, std::optional<std::stop_token>) {
        return base::Result<LsOutput, std::string>(base::Err(std::string("Permission denied")));
      });
  auto r = tool.execute(json::object(), {});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "Cannot read directory: Permission denied");
}

TEST(LsToolSurface, Schema) {
  EXPECT_EQ(
      LsTool("/").parameters().dump(),
      R"j({"properties":{"limit":{"description":"Maximum number of entries to return (default: 500)","type":"integer"},"path":{"description":"Directory to list (default: current working directory)","type":"string"}},"type":"object"})j");
}

}  // namespace files_ls_tool_test
}  // namespace tessaron::tools::files
