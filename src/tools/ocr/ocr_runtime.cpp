#include "tools/ocr/ocr_runtime.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_write.h"
#include "base/oneshot.h"
#include "base/spawn.h"
#include "base/text.h"

namespace tessaron::tools::ocr {

namespace {

std::string shown(const std::filesystem::path& path) {
  return base::decode_utf8_lossy(path.string());
}

// The time limit as a deadline; none when it cannot be represented.
base::SteadyTime runner_deadline(const base::Clock& clock, std::uint64_t timeout_secs) {
  using Seconds = std::chrono::duration<std::int64_t>;
  constexpr auto kMaxSecs = std::chrono::duration_cast<Seconds>(base::Duration::max()).count();
  if (timeout_secs > static_cast<std::uint64_t>(kMaxSecs)) return base::kNoDeadline;
  return base::deadline_after(clock,
                              std::chrono::duration_cast<base::Duration>(Seconds(timeout_secs)));
}

}  // namespace

bool keep_within(std::string& kept, std::string_view data, std::size_t bound) {
  const std::size_t room = bound - std::min(bound, kept.size());
  const std::size_t taken = std::min(room, data.size());
  if (kept.size() + taken > kept.capacity()) {
    const std::size_t doubled = std::max(kept.size() + taken, 2 * kept.capacity());
    // Small: doubled, the old buffer freed at once. Past one step: the
    // whole bound in one reservation, so that no old buffer larger than a
    // step lives beside a new one (and its pages are the kernel's to give
    // as they are written).
    kept.reserve(doubled <= kKeepStep ? std::min(bound, doubled) : bound);
  }
  kept.append(data.substr(0, taken));
  return taken == data.size();
}

bool decode_lossy_in_place(std::string& text, std::size_t bound) {
  if (base::is_valid_utf8(text)) return text.size() <= bound;
  // Cut into pieces that decode exactly as they do inside the whole: a cut
  // before a byte that is no continuation byte, or that follows three (no
  // sequence is longer than four bytes).
  constexpr std::size_t kPiece = 64 * 1024;
  const auto continuation = [&text](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::vector<std::size_t> cuts{0};
  std::vector<std::size_t> sizes;
  std::size_t decoded = 0;
  while (cuts.back() < text.size()) {
    std::size_t cut = std::min(text.size(), cuts.back() + kPiece);
    while (cut < text.size() && continuation(cut) &&
           !(continuation(cut - 1) && continuation(cut - 2) && continuation(cut - 3))) {
      ++cut;
    }
    sizes.push_back(
        base::decode_utf8_lossy(std::string_view(text).substr(cuts.back(), cut - cuts.back()))
            .size());
    decoded += sizes.back();
    if (decoded > bound) return false;
    cuts.push_back(cut);
  }
  // A piece never shrinks when decoded, so, filled from the last piece to
  // the first, each lands at or after where its bytes were read: nothing
  // is overwritten before it is read.
  text.resize(decoded);
  std::size_t end = decoded;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    const std::string piece =
        base::decode_utf8_lossy(std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i]));
    end -= piece.size();
    std::memcpy(text.data() + end, piece.data(), piece.size());
  }
  return true;
}

std::string runner_request_json(const RunnerRequest& request) {
  base::OrderedJsonWriter out;
  out.member("action", request.action);
  out.member("path", request.path ? nlohmann::json(*request.path) : nlohmann::json(nullptr));
  out.member("includeBoxes", request.include_boxes);
  out.member("maxTextChars", request.max_text_chars);
  out.member("table", request.table);
  return out.finish();
}

OwnerRecord ocr_owner(const std::filesystem::path& source_root) {
  OwnerRecord owner;
  owner.id = std::string(kOcrOwnerId);
  owner.label = "Tessaron Local OCR";
  owner.source = "agent";
  owner.source_root = shown(source_root);
  owner.scripts.push_back({std::string(kRunnerShimName),
                           std::string(kRunnerFileName),
                           {"rapidocr==" + std::string(kRapidocrVersion),
                            "onnxruntime==" + std::string(kOnnxruntimeVersion)}});
  return owner;
}

base::Result<void, std::string> write_runner_script(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return base::Err("failed to create OCR runtime dir " + shown(directory) + ": " + ec.message());
  }
  const std::filesystem::path file = directory / kRunnerFileName;
  // Replaced, not rewritten in place: a runner starting meanwhile reads the
  // old script or the new one, never half of one.
  base::AtomicWriteOptions options;
  options.flush = false;
  const auto written = base::write_file_atomically(file, runner_script_text(), 0644, options);
  if (!written) {
    return base::Err("failed to write OCR runner " + shown(file) + ": " +
                     written.error().code.message());
  }
  return {};
}

base::Result<void, std::string> ensure_ocr_runtime(const OwnerRuntime& runtime,
                                                   const base::WaitBounds& bounds) {
  try {
    auto environment = runtime.environment(std::string(kOcrOwnerId));
    if (!environment) return base::Err(environment.error());
    if (auto written = write_runner_script(environment->root); !written) {
      return base::Err(written.error());
    }
    if (auto made = runtime.materialize(ocr_owner(environment->root), bounds); !made) {
      return base::Err(made.error());
    }
    return {};
  } catch (const std::exception& e) {
    return base::Err(std::string("OCR runtime task failed: ") + e.what());
  } catch (...) {
    return base::Err(std::string("OCR runtime task failed: unknown failure"));
  }
}

ToolResult run_runner(const RunnerRequest& request, std::uint64_t timeout_secs,
                      const OcrServices& services, std::stop_token cancel) {
  {
    // The preparation runs processes on the real clock.
    const base::WaitBounds bounds(runner_deadline(base::real_clock(), timeout_secs), cancel);
    if (auto ready = ensure_ocr_runtime(*services.runtime, bounds); !ready) {
      if (cancel.stop_requested()) return ToolResult::error(std::string(kRunnerCancelled));
      if (base::real_clock().now() >= bounds.deadline()) {
        return ToolResult::error(std::string(kPreparationTimedOut) + ": " + ready.error());
      }
      return ToolResult::error(ready.error());
    }
  }
  auto environment = services.runtime->environment(std::string(kOcrOwnerId));
  if (!environment) return ToolResult::error(environment.error());
  const std::filesystem::path shim = environment->bin / kRunnerShimName;
  const std::string payload = runner_request_json(request);

  base::SpawnOptions options;
  options.program = shim.string();
  options.cwd = environment->root.string();
  options.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  // A group of its own, so that what ends the runner (its time-out, a
  // failure, an answer past its bound) ends whatever it started too.
  options.new_process_group = true;
  options.stdin_mode = base::StdinMode::kPipe;
  options.passed_fd = request.image_fd;
  options.ops = services.child_ops;
  // The start waits for the exec within the runner's limit and its cancel.
  const base::WaitBounds start_bounds(runner_deadline(base::real_clock(), timeout_secs), cancel);
  auto child = base::Child::spawn(options, start_bounds);
  if (!child && child.error().code == ECANCELED && cancel.stop_requested()) {
    return ToolResult::error(std::string(kRunnerCancelled));
  }
  if (!child && child.error().code == ETIMEDOUT) {
    return ToolResult::error(std::string(kRunnerTimedOut));
  }
  if (!child) {
    return ToolResult::error("failed to start OCR runner shim " + shown(shim) + ": " +
                             child.error().message());
  }

  {
    base::UniqueFd in = std::move(child->stdin_pipe());
    std::size_t offset = 0;
    while (offset < payload.size()) {
      const ssize_t n =
          base::write_without_sigpipe(in.get(), payload.data() + offset, payload.size() - offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string reason = std::strerror(errno);
        static_cast<void>(child->end());
        return ToolResult::error("failed to write OCR request: " + reason);
      }
      offset += static_cast<std::size_t>(n);
    }
  }  // closing stdin ends the request
  const base::SteadyTime deadline = runner_deadline(*services.clock, timeout_secs);

  struct Outcome {
    base::Result<base::ExitStatus, base::OsError> status = base::ExitStatus{};
    std::string out;
    std::string err;
    bool too_large = false;
  };
  auto done = std::make_shared<base::OneShot<Outcome>>();
  std::stop_source abandon;
  // The collector reads until the runner is done, or until the wait below
  // ends at the limit measured on the services' clock and stops it: its own
  // bound is that stop, so its pump waits without a deadline of its own.
  std::jthread collector([done, child = std::move(*child), stop = abandon.get_token()]() mutable {
    Outcome outcome;
    base::ChildPump pump(child, stop);
    for (;;) {
      auto ev = pump.next(base::kNoDeadline);
      using Kind = base::PumpEvent::Kind;
      if (ev.kind == Kind::kStdout) {
        // One past the bound fails the run: the runner is ended at once
        // rather than read on, and the buffer never grows past the bound.
        if (!keep_within(outcome.out, ev.data, kMaxRunnerAnswer)) {
          outcome.too_large = true;
          static_cast<void>(child.end());
          done->set(std::move(outcome));
          return;
        }
      } else if (ev.kind == Kind::kStderr) {
        static_cast<void>(keep_within(outcome.err, ev.data, base::kCollectKeep));
      } else if (ev.kind == Kind::kStopped) {
        static_cast<void>(child.end());  // its limit: ended with its group
        return;
      } else if (ev.kind == Kind::kStdoutFailed || ev.kind == Kind::kStderrFailed ||
                 ev.kind == Kind::kWaitFailed) {
        static_cast<void>(child.end());
        outcome.status = base::Err(ev.error);
        done->set(std::move(outcome));
        return;
      } else if (ev.kind == Kind::kDone) {
        // Exited with both pipes closed: nothing it left in its group
        // outlives it, then the reap, which cannot wait any more.
        child.signal_group(SIGKILL);
        outcome.status = child.wait(base::ChildWait(base::kNoDeadline, stop));
        done->set(std::move(outcome));
        return;
      }
    }
  });

  if (const auto waited = done->wait_until(*services.clock, deadline, cancel);
      waited != base::WaitStatus::Ready) {
    abandon.request_stop();
    collector.join();
    return ToolResult::error(
        std::string(waited == base::WaitStatus::Cancelled ? kRunnerCancelled : kRunnerTimedOut));
  }
  collector.join();
  Outcome outcome = done->take();
  if (outcome.too_large) return ToolResult::error(std::string(kAnswerTooLarge));
  if (!outcome.status) {
    return ToolResult::error("OCR runner failed: " + outcome.status.error().message());
  }
  const std::string err(base::trim_unicode(base::decode_utf8_lossy(outcome.err)));
  if (!outcome.status->success()) {
    // Told in its first base::kCollectKeep bytes, as its standard error is.
    const std::string_view head =
        std::string_view(outcome.out).substr(0, std::min(outcome.out.size(), base::kCollectKeep));
    return ToolResult::error(
        "OCR runner failed: " +
        (err.empty() ? std::string(base::trim_unicode(base::decode_utf8_lossy(head))) : err));
  }
  // The answer is given in the buffer it was read into, decoded and
  // trimmed in place: no second copy of up to kMaxRunnerAnswer bytes.
  if (!decode_lossy_in_place(outcome.out, kMaxRunnerAnswer)) {
    return ToolResult::error(std::string(kAnswerTooLarge));
  }
  const std::string_view trimmed = base::trim_unicode(outcome.out);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - outcome.out.data());
  outcome.out.erase(begin + trimmed.size());
  outcome.out.erase(0, begin);
  if (outcome.out.empty()) return ToolResult::error("OCR runner returned empty output");
  return ToolResult::text(std::move(outcome.out));
}

}  // namespace tessaron::tools::ocr
