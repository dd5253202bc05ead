/*
 * Calls the OCR tool with JSON arguments over the fake owner runtime and compares its complete
 * answers. By default the shim records the request and echoes it, so a test can see which
 * arguments reached the runner and that the answer came back unchanged. Status is derived from the
 * files of the runtime directory, while install, check and recognize first materialize the
 * environment. Tests therefore alter the fake's switches or its files between calls and watch how
 * the next answer changes.
 */
#include "tools/ocr/ocr_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/clock.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tools/ocr_fixture.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::ocr {
namespace ocr_tool_test {

using nlohmann::json;
using test_support::FakeOwnerRuntime;

// The members depend on each other in declaration order: root_ is built from dir_, runtime_ from
// root_, and tool_ from runtime_. Reordering them would use a member before it is constructed.
class OcrToolTest : public ::testing::Test {
 protected:
  // The tool refers to the same fake as runtime_, so a test can still change the shim or an error
  // after the tool has been built.
  OcrToolTest()
      : root_(dir_ / "runtime"),
        runtime_(std::make_shared<FakeOwnerRuntime>(root_)),
        tool_(dir_ / "work", OcrServices{runtime_, &base::real_clock()}) {
    std::filesystem::create_directories(dir_ / "work");
    // Materializing makes only the runtime's own directories, so the place the shim writes to must
    // exist beforehand.
    std::filesystem::create_directories(dir_ / "out");
    // A runner that records its request and answers with it.
    runtime_->shim_body = "tee " + (dir_ / "out" / "request").string() + "\necho";
  }

  // The empty context carries no cancel; tests that need one call execute themselves.
  ToolResult call(const json& arguments) const { return tool_.execute(arguments, {}); }

  // The exact text of a status answer, including key order and indentation. Only the two flags
  // vary, as the paths are fixed by root_ and the versions by the pinned packages.
  std::string status_text(bool installed, bool ready) const {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\n  \"installed\": ") + b(installed) + ",\n  \"ready\": " + b(ready) +
           ",\n  \"ownerId\": \"tessaron-ocr\",\n  \"engine\": \"rapidocr\",\n"
           "  \"runtime\": \"onnxruntime-cpu\",\n  \"rapidocrVersion\": \"3.8.1\",\n"
           "  \"onnxruntimeVersion\": \"1.23.2\",\n  \"ocrVersion\": \"PP-OCRv5\",\n"
           "  \"modelType\": \"mobile\",\n  \"runnerPath\": \"" +
           (root_ / "rapidocr-runner.py").string() + "\",\n  \"venvPath\": \"" +
           (root_ / ".venv").string() + "\",\n  \"error\": null\n}";
  }

  // Makes a file of the given size without writing that many bytes: one byte is put, the temporary
  // stream closes at the end of its statement, and resizing then extends the file with zeros. The
  // content is no real image, which is enough because the tool judges name, kind and size.
  std::filesystem::path image(const std::string& name, std::uintmax_t size = 4) const {
    const auto path = dir_ / "work" / name;
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, size);
    return path;
  }

  test::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<FakeOwnerRuntime> runtime_;
  OcrTool tool_;
};

TEST_F(OcrToolTest, Declaration) {
  EXPECT_EQ(tool_.name(), "ocr");
  EXPECT_TRUE(tool_.deferred());
  EXPECT_EQ(tool_.tags(), (std::vector<std::string>{"ocr", "image", "screenshot", "text",
                                                    "recognize", "recognition", "rapidocr", "local",
                                                    "识别", "文字识别", "图片识别"}));
  EXPECT_FALSE(tool_.prompt_guidelines());
  const json schema = tool_.parameters();
  // No argument is required: a call without any is a status request, and a path matters to
  // recognition alone.
  EXPECT_FALSE(schema.contains("required"));
  // The arguments used by the tests here are action, path, include_boxes, table, max_text_chars
  // and timeout.
  EXPECT_EQ(schema.at("properties").size(), 6u);
}

TEST_F(OcrToolTest, StatusBeforeInstallation) {
  const auto result = call(json::object());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(text_of(result), status_text(false, false));
  // Asking for the status must only look, and must not start an installation.
  EXPECT_EQ(runtime_->materialized.load(), 0);
  // If the environment cannot even be named, the error text replaces the whole status object.
  runtime_->environment_error = "invalid python runtime id: tessaron-ocr";
  EXPECT_EQ(text_of(call(json::object())), "invalid python runtime id: tessaron-ocr");
}

TEST_F(OcrToolTest, ActionChoice) {
  const std::string status = status_text(false, false);
  // Without a usable action the presence of the path key decides: with it the call is a
  // recognition, even if the value is null or a number, and then fails for want of a path; without
  // it the call is a status. An action that is not a string counts as absent, and action names are
  // case-sensitive.
  const std::vector<std::tuple<const char*, json, bool, std::string>> cases = {
      {"no arguments", json(), false, status},
      {"path of another type", {{"path", 5}}, true, "Missing required parameter: path"},
      {"null path", {{"path", nullptr}}, true, "Missing required parameter: path"},
      {"status ignores path", {{"action", "status"}, {"path", "/nowhere.png"}}, false, status},
      {"numeric action", {{"action", 3}}, false, status},
      {"upper case",
       {{"action", "Recognize"}},
       true,
       "Invalid action: Recognize. Expected recognize, status, install, or check"},
  };
  for (const auto& [name, arguments, is_error, text] : cases) {
    SCOPED_TRACE(name);
    const auto result = call(arguments);
    EXPECT_EQ(result.is_error, is_error);
    EXPECT_EQ(text_of(result), text);
  }
  // Bad arguments are refused before any preparation begins.
  EXPECT_EQ(runtime_->materialized.load(), 0);
}

TEST_F(OcrToolTest, ImageChecks) {
  const auto work = dir_ / "work";
  // The limit is inclusive: 25 * 1024 * 1024 = 26214400 bytes pass, and one byte more is refused.
  image("exact.png", kMaxImageBytes);
  image("big.png", kMaxImageBytes + 1);
  image("Mixed.JpEg");
  image("upper.TIFF");
  image("anim.gif");
  image("noext");
  // A name that is just a dot and letters has no extension by the rules of std::filesystem, so it
  // is refused like "noext".
  image(".png");
  image("doc.PDF");
  std::filesystem::create_directories(work / "dir.png");
  // The first link leads to a regular file and is accepted. The second has an acceptable name but
  // no target, so it is reported as a missing file under the link's own path.
  std::filesystem::create_symlink(work / "upper.TIFF", work / "link.bmp");
  std::filesystem::create_symlink(work / "gone.png", work / "dangling.png");
  // An empty error means that the image is accepted. Extensions are compared in lower case and
  // reported so: doc.PDF gives ".pdf".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exact.png", ""},
      {"Mixed.JpEg", ""},
      {"upper.TIFF", ""},
      {"link.bmp", ""},
      {"big.png", "Error: image is too large for OCR (26214401 bytes, max 26214400)"},
      {"anim.gif", "Error: unsupported OCR image type: .gif"},
      {"noext", "Error: unsupported OCR image type: ."},
      {".png", "Error: unsupported OCR image type: ."},
      {"doc.PDF", "Error: unsupported OCR image type: .pdf"},
      {"dir.png", "Error: not a file: " + (work / "dir.png").string()},
      {"missing.png", "Error: file not found: " + (work / "missing.png").string() +
                          " (No such file or directory)"},
      {"dangling.png", "Error: file not found: " + (work / "dangling.png").string() +
                           " (No such file or directory)"},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    // The names are relative, and the messages above carry full paths, so they must be resolved
    // against the tool's working directory.
    const auto result = call({{"path", name}});
    if (error.empty()) {
      EXPECT_FALSE(result.is_error) << text_of(result);
    } else {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(text_of(result), error);
    }
  }
}

TEST_F(OcrToolTest, RecognizeRequest) {
  const auto path = image("a.png");
  // Values of the wrong type fall back to the default instead of failing the call: "yes" and 1 do
  // not count as true, and 0, -5, 2.5 and "9" all give 12000 characters. A positive integer is
  // passed on without a cap, even 99999999999, which does not fit in 32 bits.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"path", "a.png"}}, R"("includeBoxes":false,"maxTextChars":12000,"table":false})"},
      {{{"path", path.string()}, {"include_boxes", true}, {"table", true}, {"max_text_chars", 7}},
       R"("includeBoxes":true,"maxTextChars":7,"table":true})"},
      {{{"path", "a.png"}, {"include_boxes", "yes"}, {"table", 1}, {"max_text_chars", 0}},
       R"("includeBoxes":false,"maxTextChars":12000,"table":false})"},
      {{{"path", "a.png"}, {"max_text_chars", -5}}, R"("maxTextChars":12000,"table":false})"},
      {{{"path", "a.png"}, {"max_text_chars", 2.5}}, R"("maxTextChars":12000,"table":false})"},
      {{{"path", "a.png"}, {"max_text_chars", "9"}}, R"("maxTextChars":12000,"table":false})"},
      {{{"path", "a.png"}, {"max_text_chars", 99999999999}},
       R"("maxTextChars":99999999999,"table":false})"},
  };
  // The runner is given the image as open descriptor 3, so the request holds this fixed path and
  // not the file's name.
  const std::string head = R"({"action":"recognize","path":"/dev/fd/3",)";
  for (const auto& [arguments, tail] : cases) {
    SCOPED_TRACE(arguments.dump());
    const auto result = call(arguments);
    ASSERT_FALSE(result.is_error) << text_of(result);
    const std::string request = test::read_file(dir_ / "out" / "request");
    EXPECT_EQ(request.rfind(head, 0), 0u) << request;
    // Comparing only the end lets a case leave out the fields it does not test.
    EXPECT_EQ(request.substr(request.size() - tail.size()), tail) << request;
    EXPECT_EQ(text_of(result), request);  // the runner's answer, passed on
  }
}

TEST_F(OcrToolTest, TheRunnerReadsTheFileJudgedWhateverItsNameLeadsToLater) {
  const auto work = dir_ / "work";
  test::write_file(work / "a.png", "judged image");
  test::write_file(work / "other.png", "another file");
  // By the time the runner reads, the name leads to another file.
  runtime_->shim_body = "cat > /dev/null\nmv " + (work / "other.png").string() + " " +
                        (work / "a.png").string() + "\ncat <&3 > " +
                        (dir_ / "out" / "image").string() + "\necho read";
  // The mv puts another file under the name a.png, but descriptor 3 still refers to the file that
  // was opened and checked, so the shim must read the old content. Its last echo is needed because
  // an empty answer is an error.
  const auto result = call({{"path", "a.png"}});
  ASSERT_FALSE(result.is_error) << text_of(result);
  EXPECT_EQ(test::read_file(dir_ / "out" / "image"), "judged image");
}

TEST_F(OcrToolTest, CheckSendsNoPath) {
  // No a.png exists in this test, so the call succeeds only if a check ignores the path
  // altogether, along with the other recognition arguments.
  const auto result =
      call({{"action", "check"}, {"path", "a.png"}, {"max_text_chars", 5}, {"table", true}});
  ASSERT_FALSE(result.is_error) << text_of(result);
  EXPECT_EQ(
      test::read_file(dir_ / "out" / "request"),
      R"({"action":"check","path":null,"includeBoxes":false,"maxTextChars":0,"table":false})");
  EXPECT_EQ(runtime_->materialized.load(), 1);
}

TEST_F(OcrToolTest, TimeoutArgument) {
  runtime_->shim_body = "cat > /dev/null\nsleep 0.2";
  // Only a positive integer is taken as the limit in seconds; zero, negative, fractional and
  // string values give 120. A null here stands for leaving the argument out.
  const std::vector<std::pair<json, int>> cases = {
      {json(), 120}, {0, 120}, {-1, 120}, {1.5, 120}, {"3", 120}, {3, 3},
  };
  for (const auto& [timeout, seconds] : cases) {
    SCOPED_TRACE(timeout.dump());
    base::FakeClock clock;
    // The fixture's tool runs on the real clock, so each case builds its own on a fake one.
    const OcrTool tool(dir_ / "work", OcrServices{runtime_, &clock});
    json arguments = {{"action", "check"}};
    if (!timeout.is_null()) arguments["timeout"] = timeout;
    auto pending = std::async(std::launch::async, [&] { return tool.execute(arguments, {}); });
    // The fake's preparation does not wait here, so the one blocked wait is that for the runner,
    // and its deadline is set before the clock moves.
    ASSERT_TRUE(clock.await_blocked_waits(1));
    // One second short of the limit the call must still be waiting, and the next second must end
    // it: 119 + 1 for the default, 2 + 1 for a time-out of 3.
    clock.advance(std::chrono::seconds(seconds - 1));
    EXPECT_EQ(clock.blocked_waits(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(text_of(pending.get()), "OCR runner timed out");
  }
}

// The call's cancel reaches every wait of every action: the preparation
// (install, check, recognize) and the runner.
TEST_F(OcrToolTest, TheCallsCancelEndsEveryAction) {
  // Recognition checks the image before it starts the runner, so the file must exist for that case
  // to reach the wait.
  image("a.png");
  const auto started = dir_ / "out" / "started";
  struct Case {
    const char* name;
    json arguments;
    bool preparation_hangs;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"install, preparing", {{"action", "install"}}, true, kInstallCancelled},
      {"check, preparing", {{"action", "check"}}, true, kRunnerCancelled},
      {"check, running", {{"action", "check"}}, false, kRunnerCancelled},
      {"recognize, running", {{"path", "a.png"}}, false, kRunnerCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A running case leaves this file behind. If it stayed, the next one would cancel before its
    // own runner had started.
    std::filesystem::remove(started);
    runtime_->hang = c.preparation_hangs;
    runtime_->shim_body = "touch " + started.string() + "\nexec sleep 600";
    std::stop_source cancel;
    ToolContext context;
    context.cancel = cancel.get_token();
    auto pending =
        std::async(std::launch::async, [&] { return tool_.execute(c.arguments, context); });
    // Each case has its own sign that the wait has been reached: the fake's flag during
    // preparation, or the file the shim touches once it runs.
    ASSERT_TRUE(tessaron::test::eventually([&] {
      return c.preparation_hangs ? runtime_->hanging.load() : std::filesystem::exists(started);
    }));
    cancel.request_stop();
    // 60 seconds is less than the 120 a check gets by default, so a check that ends in time was
    // ended by the cancel and not by its limit.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(pending.get(), ToolResult::error(std::string(c.text)));
  }
}

TEST_F(OcrToolTest, InstallThenStatus) {
  const auto installed = call({{"action", "install"}, {"timeout", 1}});
  EXPECT_FALSE(installed.is_error);
  EXPECT_EQ(text_of(installed), status_text(true, true));
  EXPECT_EQ(call({{"action", "status"}}).content.size(), 1u);
  EXPECT_EQ(text_of(call({{"action", "status"}})), status_text(true, true));

  // Each part a run needs, missing in turn.
  const auto shim = root_ / "bin" / "tessaron-ocr";
  // The manifest still matches, so the runtime stays installed, but a shim that leads nowhere
  // makes it not ready.
  std::filesystem::rename(shim, root_ / "bin" / "kept");
  std::filesystem::create_symlink(root_ / "bin" / "nowhere", shim);
  EXPECT_EQ(text_of(call(json::object())), status_text(true, false));  // dangling link
  std::filesystem::remove(shim);
  // A link to an existing file is as good as the file, so the shim is judged by what its link
  // leads to.
  std::filesystem::create_symlink(root_ / "bin" / "kept", shim);
  EXPECT_EQ(text_of(call(json::object())), status_text(true, true));
  std::filesystem::remove(root_ / "rapidocr-runner.py");
  EXPECT_EQ(text_of(call(json::object())), status_text(true, false));

  // Installing puts the runner script back, so the false flags that follow come from the manifest
  // alone.
  ASSERT_FALSE(call({{"action", "install"}}).is_error);
  // The fake compares the manifest's text exactly, so one added space is enough to make the
  // environment count as not installed, and therefore not ready either.
  test::write_file(root_ / "manifest.json", test::read_file(root_ / "manifest.json") + " ");
  EXPECT_EQ(text_of(call(json::object())), status_text(false, false));
  ASSERT_FALSE(call({{"action", "check"}}).is_error);  // a check brings it up to date
  EXPECT_EQ(text_of(call(json::object())), status_text(true, true));

  // A failed preparation is reported in its own words, and the status object is not returned.
  runtime_->materialize_error = "owner Python runtime missing interpreter: /x";
  const auto failed = call({{"action", "install"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(text_of(failed), "owner Python runtime missing interpreter: /x");
}

}  // namespace ocr_tool_test
}  // namespace tessaron::tools::ocr
