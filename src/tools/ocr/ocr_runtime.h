#pragma once

// The OCR runtime: a managed Python environment of its own (owner
// "tessaron-ocr") into which the runner script is written, and the launch of
// one runner process that reads one JSON request on standard input and
// answers with one JSON line on standard output.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/spawn.h"
#include "base/wait_bounds.h"
#include "tools/tool_result.h"

namespace tessaron::tools::ocr {

inline constexpr std::string_view kOcrOwnerId = "tessaron-ocr";
inline constexpr std::string_view kRunnerFileName = "rapidocr-runner.py";
inline constexpr std::string_view kRunnerShimName = "tessaron-ocr";
inline constexpr std::string_view kRapidocrVersion = "3.8.1";
inline constexpr std::string_view kOnnxruntimeVersion = "1.23.2";

// The paths of one owner environment of the managed Python runtime. Nothing
// is created or read when it is described.
struct OwnerEnvironment {
  std::string owner_id;
  std::filesystem::path root;      // the runtime directory
  std::filesystem::path venv;      // root/.venv
  std::filesystem::path bin;       // root/bin, the entries' shims
  std::filesystem::path manifest;  // root/manifest.json
};

// One script entry of an owner: its shim named `name` runs `script`
// (relative to the owner's source root) with the environment's interpreter.
struct OwnerScriptEntry {
  std::string name;
  std::string script;
  std::vector<std::string> requirements;

  friend bool operator==(const OwnerScriptEntry&, const OwnerScriptEntry&) = default;
};

// The contract of a tool that needs a Python environment of its own. The
// OCR owner has no tool entries, so none are carried here.
struct OwnerRecord {
  std::string id;
  std::string label;
  std::string source;
  std::string source_root;
  std::vector<OwnerScriptEntry> scripts;

  friend bool operator==(const OwnerRecord&, const OwnerRecord&) = default;
};

// The managed Python runtime as the OCR tool uses it. Production wraps the
// runtime's owner functions; tests give fakes. Implementations are
// thread-safe and never throw.
class OwnerRuntime {
 public:
  virtual ~OwnerRuntime() = default;
  // The environment of `owner_id`, or the runtime's error text
  // ("invalid python runtime id: …").
  virtual base::Result<OwnerEnvironment, std::string> environment(
      const std::string& owner_id) const = 0;
  // True only when the environment's manifest can be read, parses and equals
  // the manifest that `owner` describes.
  virtual bool manifest_matches(const OwnerEnvironment& environment,
                                const OwnerRecord& owner) const = 0;
  // Creates or refreshes the owner's environment, manifest and shims.
  // Blocks while it runs processes or waits for another preparation of the
  // owner, within `bounds` (its caller's deadline and cancel). The error
  // text is passed on unchanged.
  virtual base::Result<void, std::string> materialize(const OwnerRecord& owner,
                                                      const base::WaitBounds& bounds) const = 0;
};

// What the OCR operations use of the outside world.
struct OcrServices {
  std::shared_ptr<const OwnerRuntime> runtime;
  // The runner's time limit is measured on it.
  const base::Clock* clock = &base::real_clock();
  // How the runner is watched and reaped.
  base::ChildOps* child_ops = &base::posix_child_ops();
};

// The path a request names for an image handed to the runner as an open
// descriptor (RunnerRequest::image_fd): the runner reads that descriptor
// itself, never a name that could lead elsewhere by then.
inline constexpr std::string_view kImageDescriptorPath = "/dev/fd/3";
static_assert(base::kPassedDescriptor == 3, "kImageDescriptorPath names the passed descriptor");

// The request written to the runner's standard input.
struct RunnerRequest {
  std::string action;               // "check" or "recognize"
  std::optional<std::string> path;  // the image (recognize); null for check
  bool include_boxes = false;
  std::uint64_t max_text_chars = 0;
  bool table = false;
  // The image opened for reading, handed to the runner as
  // base::kPassedDescriptor (`path` is then kImageDescriptorPath); -1 for
  // none. Borrowed: open until run_runner returns.
  int image_fd = -1;
};

// {"action":…,"path":…,"includeBoxes":…,"maxTextChars":…,"table":…}:
// compact, in that key order, no line feed.
std::string runner_request_json(const RunnerRequest& request);

// The runner program's source text, as embedded in the executable.
std::string_view runner_script_text();

// The OCR owner record with `source_root` (the runtime directory) as its
// source root, decoded to text with invalid UTF-8 replaced.
OwnerRecord ocr_owner(const std::filesystem::path& source_root);

// Creates `directory` (and missing parents) and replaces its
// "rapidocr-runner.py" with the runner's text, atomically, every time.
// Errors: "failed to create OCR runtime dir …: …",
// "failed to write OCR runner …: …".
base::Result<void, std::string> write_runner_script(const std::filesystem::path& directory);

// Writes the runner file and brings the OCR environment up to date (created
// when missing, packages installed as the owner record asks), within
// `bounds`.
base::Result<void, std::string> ensure_ocr_runtime(const OwnerRuntime& runtime,
                                                   const base::WaitBounds& bounds);

// The answers of a run its caller's limit or cancel cut.
inline constexpr std::string_view kRunnerTimedOut = "OCR runner timed out";
inline constexpr std::string_view kRunnerCancelled = "OCR runner cancelled";
inline constexpr std::string_view kInstallCancelled = "OCR runtime installation cancelled";
// A preparation cut by them: ": " and the preparation's own error follow
// ("OCR runner timed out while preparing its runtime: uv venv ... failed:
// timed out").
inline constexpr std::string_view kPreparationTimedOut =
    "OCR runner timed out while preparing its runtime";

// The largest answer the runner may give: recognised text with its boxes
// for the largest pages, many times over.
inline constexpr std::size_t kMaxRunnerAnswer = 64 * 1024 * 1024;
// How far a kept output grows by doubling (see keep_within).
inline constexpr std::size_t kKeepStep = 1024 * 1024;

// Appends `data` to `kept` while it stays within `bound` bytes; beyond it
// `kept` takes what fits and the answer is false. The buffer grows by
// doubling while it is no larger than kKeepStep, then reserves the whole
// bound at once: while a growth copies, the old buffer is at most
// kKeepStep, so what a child writes costs at most `bound` + kKeepStep at
// any moment (for a bound of at least 2 * kKeepStep).
bool keep_within(std::string& kept, std::string_view data, std::size_t bound);

// Decodes `text` as base::decode_utf8_lossy would, in its own buffer (a
// piece at a time: beyond `text`, at most a few pieces' worth of memory);
// false, `text` left as it was, when the decoded text would be longer than
// `bound`.
bool decode_lossy_in_place(std::string& text, std::size_t bound);

inline constexpr std::string_view kAnswerTooLarge =
    "OCR runner failed: its answer is larger than 64 MiB";
static_assert(kMaxRunnerAnswer == 64 * 1024 * 1024, "kAnswerTooLarge names the cap");

// Prepares the runtime within `timeout_secs` seconds and `cancel`
// (kPreparationTimedOut, kRunnerCancelled when they cut it), then starts
// the runner shim (in a process group of its own), writes `request`, and
// waits at most `timeout_secs` seconds (from the end of the write) for its
// exit while reading both outputs, or until `cancel`. A runner that
// outlives the wait is ended with its group (Child::end: one the kernel
// cannot end yet is left to the reaper) and the answer is kRunnerTimedOut
// (kRunnerCancelled). A failed read of its output or a failed wait gives
// "OCR runner failed: {error}", the runner ended the same way. Its answer
// is kept up to 64 MiB: one past that ends it at once ("OCR runner failed:
// its answer is larger than 64 MiB"); of its standard error the first
// base::kCollectKeep bytes are kept; an answer decoded (invalid UTF-8
// replaced) past the cap fails the same way. At most
// kMaxRunnerAnswer + kKeepStep bytes are held for the answer at any moment
// (keep_within). After it exits, what it left running
// in its group is killed. The answer (trimmed standard output) on success,
// else an error result.
ToolResult run_runner(const RunnerRequest& request, std::uint64_t timeout_secs,
                      const OcrServices& services, std::stop_token cancel);

}  // namespace tessaron::tools::ocr
