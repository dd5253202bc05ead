/*
 * Exercises the OCR runner call against a fake owner runtime whose shim is a shell script, so a
 * test chooses what the runner does by setting shim_body before the call. A run gets its
 * environment from the fake, has it materialized, starts the shim, sends the request as JSON on
 * stdin and turns the output and exit status into a ToolResult. Materializing rewrites the shim
 * from shim_body, so one fixture can serve a whole table of cases. Two tests near the end call the
 * buffer helpers directly, without a process.
 */
#include "tools/ocr/ocr_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "base/clock.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"
#include "tools/ocr_fixture.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::ocr {
namespace ocr_runtime_test {

using test_support::FakeOwnerRuntime;

// The values become action, path, includeBoxes, maxTextChars and table in the JSON, in that order.
// With no path to open, this request suits the tests that look only at how the process is handled.
const RunnerRequest kCheck{"check", std::nullopt, false, 0, false};

// dir_ has to stay declared before runtime_: members are initialized in declaration order, and the
// fake's root is built from dir_.
class OcrRuntimeTest : public ::testing::Test {
 protected:
  OcrRuntimeTest() : runtime_(std::make_shared<FakeOwnerRuntime>(dir_ / "runtime")) {}

  // The time-out is in seconds and runs on the real clock. The stop token is empty, so a run
  // started here cannot be cancelled.
  ToolResult run(const RunnerRequest& request = kCheck, std::uint64_t timeout = 60) {
    return run_runner(request, timeout, OcrServices{runtime_, &base::real_clock()}, {});
  }

  test::TempDir dir_;
  std::shared_ptr<FakeOwnerRuntime> runtime_;
};

TEST_F(OcrRuntimeTest, RequestJson) {
  // The whole text is compared, so key order counts too, and an absent path must appear as null
  // rather than be left out.
  EXPECT_EQ(
      runner_request_json(kCheck),
      R"({"action":"check","path":null,"includeBoxes":false,"maxTextChars":0,"table":false})");
  // The quotes inside the path come out escaped, while the non-ASCII character passes through as
  // plain UTF-8.
  EXPECT_EQ(runner_request_json({"recognize", "/图/\"a\".png", true, 12000, true}),
            R"({"action":"recognize","path":"/图/\"a\".png","includeBoxes":true,)"
            R"("maxTextChars":12000,"table":true})");
}

TEST_F(OcrRuntimeTest, OwnerRecord) {
  // The byte 0xFF cannot occur in UTF-8, so the record must hold U+FFFD in its place instead of
  // the raw byte of the directory name.
  const OwnerRecord owner = ocr_owner("/r/\xFF");
  EXPECT_EQ(owner.id, "tessaron-ocr");
  EXPECT_EQ(owner.label, "Tessaron Local OCR");
  EXPECT_EQ(owner.source, "agent");
  EXPECT_EQ(owner.source_root, "/r/\uFFFD");
  ASSERT_EQ(owner.scripts.size(), 1u);
  // Both requirements are pinned to exact versions. They are part of the record that the manifest
  // is compared with, so changing a pin makes an existing environment count as out of date.
  EXPECT_EQ(owner.scripts[0],
            (OwnerScriptEntry{
                "tessaron-ocr", "rapidocr-runner.py", {"rapidocr==3.8.1", "onnxruntime==1.23.2"}}));
}

TEST_F(OcrRuntimeTest, RunnerFileIsTheEmbeddedScriptRewrittenEveryTime) {
  const auto dir = dir_ / "a" / "b";
  ASSERT_TRUE(write_runner_script(dir));
  const auto file = dir / "rapidocr-runner.py";
  // Compares the written file with the script in the source tree, which shows that embedding
  // changed no byte of it.
  EXPECT_EQ(test::read_file(file), test::read_file(TESSARON_OCR_RUNNER_SOURCE));
  // A local edit must not survive the next preparation, or a run could start a script other than
  // the embedded one.
  test::write_file(file, "edited");
  ASSERT_TRUE(write_runner_script(dir));
  EXPECT_EQ(test::read_file(file), runner_script_text());
  // After two writes the directory holds a single entry, so no temporary file was left beside the
  // script.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(OcrRuntimeTest, PreparationFailures) {
  // A regular file stands where the directory should be. Only the start of the message is compared
  // (rfind with position 0 is a prefix test), which leaves the system's own reason open.
  test::write_file(dir_ / "file", "x");
  const auto blocked = write_runner_script(dir_ / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind(
                "failed to create OCR runtime dir " + (dir_ / "file").string() + ": ", 0),
            0u)
      << blocked.error();

  // Here the directory can be made, but a directory already occupies the script's own path, so it
  // is the write that fails.
  std::filesystem::create_directories(dir_ / "d" / "rapidocr-runner.py");
  const auto unwritable = write_runner_script(dir_ / "d");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "failed to write OCR runner " +
                                    (dir_ / "d" / "rapidocr-runner.py").string() +
                                    ": Is a directory");

  // Each switch is cleared before the next one is set, so that one failure is in play per call.
  // The environment and materialize errors must reach the caller word for word.
  runtime_->environment_error = "invalid python runtime id: tessaron-ocr";
  EXPECT_EQ(text_of(run()), "invalid python runtime id: tessaron-ocr");
  runtime_->environment_error.reset();
  runtime_->materialize_error =
      "unable to create an isolated Python environment because no uv "
      "runtime is available";
  const auto failed = run();
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(text_of(failed), *runtime_->materialize_error);
  runtime_->materialize_error.reset();
  // An exception thrown during preparation must come back as an error result with a prefix, not
  // escape from run_runner.
  runtime_->throw_text = "boom";
  EXPECT_EQ(text_of(run()), "OCR runtime task failed: boom");
}

TEST_F(OcrRuntimeTest, MissingShim) {
  // Without shim_body the fake materializes successfully but writes no shim, so the failure comes
  // from starting the program and names the path that was tried.
  const auto result = run();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(text_of(result), "failed to start OCR runner shim " +
                                 (dir_ / "runtime" / "bin" / "tessaron-ocr").string() +
                                 ": No such file or directory");
  EXPECT_EQ(runtime_->materialized.load(), 1);
  // The owner record is built with the environment's root directory as its source root.
  EXPECT_EQ(runtime_->last_owner->source_root, (dir_ / "runtime").string());
}

TEST_F(OcrRuntimeTest, ExitAndOutputs) {
  struct Case {
    const char* name;
    std::string shim;
    bool is_error;
    std::string text;
  };
  // The exit status decides first. On success the trimmed stdout is the answer, and an empty one
  // is an error. On failure the trimmed stderr is reported, or stdout if stderr is empty: ' only
  // out ' with exit 1 gives "OCR runner failed: only out". Death by a signal counts as a failure,
  // and the byte \377 (0xFF) is decoded to U+FFFD.
  const std::vector<Case> cases = {
      {"answer with stderr noise", "echo 'warming up' >&2\nprintf '  {\"ok\": true}\\n\\n'", false,
       R"({"ok": true})"},
      {"exit 1 with only stdout", "echo ' only out '\nexit 1", true, "OCR runner failed: only out"},
      {"exit 1 prefers stderr", "echo out\necho '{\"ok\": false}' >&2\nexit 1", true,
       R"(OCR runner failed: {"ok": false})"},
      {"exit 1 silent", "exit 1", true, "OCR runner failed: "},
      {"white space only", "printf ' \\n\\t '", true, "OCR runner returned empty output"},
      {"killed by a signal", "echo partial\nkill -9 $$", true, "OCR runner failed: partial"},
      {"invalid UTF-8", "printf 'a\\377b'", false, "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_->shim_body = "cat > /dev/null\n" + c.shim;  // takes the request, as a runner does
    const auto result = run();
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_EQ(text_of(result), c.text);
  }
}

TEST_F(OcrRuntimeTest, FailedReadsAndWaitsAreFailures) {
  using Ops = test::FailingChildOps;
  // The shim prints this marker on the stream whose read is to fail, so the same read_error
  // setting serves for stdout and for stderr.
  const std::string marker(Ops::kFailMarker);
  struct Case {
    const char* name;
    std::string shim;
    std::function<void(Ops&)> arrange;
    std::string text;
  };
  // Every shim here prints a good answer and exits with 0, so a run that overlooked the failed
  // call would report success and the case would fail.
  const std::vector<Case> cases = {
      {"stdout read fails", "echo '{\"ok\": true}'\nprintf '" + marker + "'",
       [](Ops& ops) { ops.read_error = EIO; }, "OCR runner failed: Input/output error"},
      {"stderr read fails", "printf '" + marker + "' >&2\necho '{\"ok\": true}'",
       [](Ops& ops) { ops.read_error = EIO; }, "OCR runner failed: Input/output error"},
      {"poll fails", "echo '{\"ok\": true}'",
       [](Ops& ops) {
         ops.poll_failures = -1;
         ops.poll_error = EINVAL;
       },
       "OCR runner failed: Invalid argument"},
      {"the wait fails", "echo '{\"ok\": true}'", [](Ops& ops) { ops.waitpid_error = ECHILD; },
       "OCR runner failed: No child processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_->shim_body = "cat > /dev/null\n" + c.shim;
    // A new set of operations for each case keeps one case's failures out of the next. It is
    // passed by pointer and must outlive the call.
    Ops ops;
    c.arrange(ops);
    const auto result =
        run_runner(kCheck, 60, OcrServices{runtime_, &base::real_clock(), &ops}, {});
    EXPECT_EQ(result, ToolResult::error(c.text));
  }
}

TEST_F(OcrRuntimeTest, ShimStartedAsTheRunnerExpects) {
  const auto out = dir_ / "out";
  std::filesystem::create_directories(out);
  // Each file records one fact about how the shim was started. The first cat ends only at end of
  // input, so the shim gets to its answer only if stdin is closed after the request. Field 5 of
  // /proc/<pid>/stat is the process group.
  runtime_->shim_body = "cat > " + (out / "stdin").string() + "\n" + "echo $# > " +
                        (out / "argc").string() + "\n" + "pwd > " + (out / "cwd").string() + "\n" +
                        "echo \"$PYTHONIOENCODING $PYTHONUTF8 $OCR_TEST_MARK\" > " +
                        (out / "env").string() + "\n" + "cut -d' ' -f5 /proc/$$/stat > " +
                        (out / "pgid").string() + "\n" + "echo '{\"ok\": true}'";
  ::setenv("OCR_TEST_MARK", "inherited", 1);
  const auto result = run({"recognize", "/x.png", true, 7, false});
  ::unsetenv("OCR_TEST_MARK");
  EXPECT_FALSE(result.is_error) << text_of(result);
  EXPECT_EQ(
      test::read_file(out / "stdin"),
      R"({"action":"recognize","path":"/x.png","includeBoxes":true,"maxTextChars":7,"table":false})");
  // The request travels on stdin alone; the shim gets no arguments.
  EXPECT_EQ(test::read_file(out / "argc"), "0\n");
  EXPECT_EQ(test::read_file(out / "cwd"), (dir_ / "runtime").string() + "\n");
  // The last word comes from the test's own environment, so the Python settings must be added to
  // the inherited variables, not replace them.
  EXPECT_EQ(test::read_file(out / "env"), "utf-8 1 inherited\n");
  // A group of its own, so that what ends it ends what it started too.
  EXPECT_NE(test::read_file(out / "pgid"), std::to_string(::getpgrp()) + "\n");
}

// What its time-out ends is ended: the runner and what it started in the
// background, killed with their group and reaped, not left to finish.
TEST_F(OcrRuntimeTest, TimeOutEndsTheRunnerAndWhatItStarted) {
  const auto out = dir_ / "out";
  std::filesystem::create_directories(out);
  // Writes to a temporary name and renames it, so that a file which exists is also complete.
  // Otherwise the test could see the pid file before its number was in it.
  auto publish = [&](const std::string& what, const std::string& name) {
    return "echo " + what + " > " + (out / name).string() + ".tmp\nmv " + (out / name).string() +
           ".tmp " + (out / name).string() + "\n";
  };
  // The job's id is published before the shell's own, so once "pid" exists both can be read.
  runtime_->shim_body = "sleep 600 &\n" + publish("$!", "job") + publish("$$", "pid") +
                        "wait\necho finished > " + (out / "finished").string() + "\n";
  base::FakeClock clock;
  auto pending = std::async(std::launch::async, [&] {
    return run_runner(kCheck, 5, OcrServices{runtime_, &clock}, {});
  });
  // The run must already be waiting before the clock moves, or its five seconds could be counted
  // from a later start.
  ASSERT_TRUE(clock.await_blocked_waits(1));
  ASSERT_TRUE(tessaron::test::eventually([&] { return std::filesystem::exists(out / "pid"); }));
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(clock.blocked_waits(), 1u);  // 4 s of 5: still waiting
  clock.advance(std::chrono::seconds(1));
  const auto result = pending.get();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(text_of(result), "OCR runner timed out");

  // The runner is this process's own child, so it must have been reaped. The background job was
  // the shell's child, which this process cannot wait for, so it need only be gone.
  const pid_t pid = std::stoi(test::read_file(out / "pid"));
  const pid_t job = std::stoi(test::read_file(out / "job"));
  EXPECT_TRUE(tessaron::test::eventually([&] { return test::process_reaped(pid); }))
      << "the runner outlived its call";
  EXPECT_TRUE(tessaron::test::eventually([&] { return test::process_gone(job); }))
      << "its background job outlived its call";
  ::kill(job, SIGKILL);
  // The shell writes this file after its wait returns, so its absence shows that the script was
  // cut off there.
  EXPECT_FALSE(std::filesystem::exists(out / "finished"));
}

// An answer past its bound ends the runner at once: it is not read on to
// its limit (ten minutes here), and nothing of it outlives the call.
TEST_F(OcrRuntimeTest, AnAnswerPastItsBoundEndsTheRunner) {
  const auto out = dir_ / "out";
  std::filesystem::create_directories(out);
  // exec keeps the process id, so the number written by the shell is also that of yes, which
  // prints without end.
  runtime_->shim_body = "echo $$ > " + (out / "pid").string() + "\nexec yes x";
  const auto start = std::chrono::steady_clock::now();
  const auto result = run(kCheck, 600);
  // Half of the 600 second limit: a run that ends within it was ended by the size of its answer,
  // not by its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  EXPECT_EQ(text_of(result), "OCR runner failed: its answer is larger than 64 MiB");
  const pid_t pid = std::stoi(test::read_file(out / "pid"));
  EXPECT_TRUE(tessaron::test::eventually([&] { return test::process_reaped(pid); }));
}

// Every wait of a run takes the call's limit and its cancel: the
// preparation of the runtime (here one that would never end) and the wait
// for the runner.
TEST_F(OcrRuntimeTest, LimitAndCancelEndEveryWait) {
  struct Case {
    const char* name;
    bool preparation_hangs;
    bool cancel;
    std::string text;
  };
  // When the limit cuts the preparation, its own error is appended to the time-out text. When the
  // caller cancels, that error is dropped and the plain cancel text is returned.
  const std::vector<Case> cases = {
      {"preparation, limit", true, false,
       std::string(kPreparationTimedOut) + ": " + std::string(FakeOwnerRuntime::kHangCut)},
      {"preparation, cancel", true, true, std::string(kRunnerCancelled)},
      {"runner, cancel", false, true, std::string(kRunnerCancelled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_->hang = c.preparation_hangs;
    runtime_->shim_body = "exec sleep 600";
    std::stop_source cancel;
    const auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
      // Cancelled cases get 600 seconds, far beyond the 60 the test waits, so the time-out cannot
      // be what ended them. The limit case gets one real second.
      return run_runner(kCheck, c.cancel ? 600 : 1, OcrServices{runtime_, &base::real_clock()},
                        cancel.get_token());
    });
    // Cancelling before the run has got this far would test an earlier point than the case names.
    if (c.cancel) {
      if (c.preparation_hangs) {
        ASSERT_TRUE(tessaron::test::eventually([&] { return runtime_->hanging.load(); }));
      } else {
        // The shim file is a usable signal because the hanging cases return before writing it and
        // this is the one case that does not hang. A second such case would find the old file and
        // cancel too early.
        ASSERT_TRUE(tessaron::test::eventually(
            [&] { return std::filesystem::exists(dir_ / "runtime" / "bin" / "tessaron-ocr"); }));
      }
      cancel.request_stop();
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(text_of(pending.get()), c.text);
  }
}

// The answer's buffer: doubled while small, then the whole bound in one
// reservation, so that no old buffer past one step lives beside the new
// one while it is copied.
TEST(KeepWithin, NoOldBufferPastOneStepLivesBesideTheNew) {
  // Eight steps leave room to tell the two ways of growing apart: doubling up to the bound would
  // hold 4 + 8 = 12 steps at the last copy, while one jump from at most one step holds 9.
  constexpr std::size_t kBound = 8 * kKeepStep;
  const std::string chunk(64 * 1024, 'x');
  std::string kept;
  std::size_t capacity = kept.capacity();
  std::size_t peak = capacity;
  for (bool within = true; within;) {
    // Returns false once the text would pass the bound, having filled the buffer exactly up to it.
    within = keep_within(kept, chunk, kBound);
    if (kept.capacity() != capacity) {
      peak = std::max(peak, capacity + kept.capacity());  // both live while it copies
      capacity = kept.capacity();
    }
    ASSERT_LE(kept.size(), kBound);
  }
  EXPECT_EQ(kept.size(), kBound);
  EXPECT_EQ(kept.capacity(), kBound);
  EXPECT_LE(peak, kBound + kKeepStep);
  // A full buffer refuses even one more byte and does not grow for it.
  EXPECT_FALSE(keep_within(kept, "x", kBound));
  EXPECT_EQ(kept.capacity(), kBound);

  // A small answer keeps a small buffer.
  std::string small;
  EXPECT_TRUE(keep_within(small, R"({"ok": true})", kBound));
  EXPECT_LT(small.capacity(), 4096u);
}

// The answer is decoded in its own buffer, a piece at a time, exactly as
// a whole decode would: ill-formed sequences cut by the pieces' bounds, runs
// of continuation bytes, a text that grows past its bound.
TEST(DecodeLossyInPlace, DecodesAsAWholeDecodeWould) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Two bytes short of 64 KiB, so a three-byte character after it takes offsets 65534 to 65536 and
  // lies across the 64 KiB mark.
  const std::string piece(64 * 1024 - 2, 'a');
  const std::vector<Case> cases = {
      {"valid", piece + "\u00e9\u4e2d" + piece},
      {"a sequence across a cut", piece + "\xE4\xB8\xAD\xFF" + piece + "\xF0\x9F\x98"},
      {"a truncated sequence at a cut", piece + "\xE4\xB8" + piece},
      {"continuation bytes without end", std::string(3 * 64 * 1024 + 5, '\x80')},
      {"a lead byte then continuation bytes", "\xF0" + std::string(200 * 1024, '\xBF')},
      {"surrogates and overlongs", piece + "\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80" + piece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // npos serves as a bound that no text reaches, so these cases test the decoding alone.
    ASSERT_TRUE(decode_lossy_in_place(text, std::string::npos));
    EXPECT_EQ(text, base::decode_utf8_lossy(c.text));
  }
  // Each 0xFF byte becomes the three bytes of U+FFFD, so 100 bytes decode to 300. A bound of 299
  // is refused and must leave the text untouched, since the next call starts from it; 300 is
  // allowed, as the bound is inclusive.
  std::string grows(100, '\xFF');
  EXPECT_FALSE(decode_lossy_in_place(grows, 299));
  EXPECT_EQ(grows, std::string(100, '\xFF'));
  EXPECT_TRUE(decode_lossy_in_place(grows, 300));
}

TEST_F(OcrRuntimeTest, HugeTimeOutMeansNoDeadline) {
  runtime_->shim_body = "cat > /dev/null\necho '{\"ok\": true}'";
  // Adding this many seconds to the present would overflow a time point. The run must then have no
  // deadline rather than one already past.
  EXPECT_EQ(text_of(run(kCheck, UINT64_MAX)), R"({"ok": true})");
}

}  // namespace ocr_runtime_test
}  // namespace tessaron::tools::ocr
