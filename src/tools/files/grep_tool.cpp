#include "tools/files/grep_tool.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/oneshot.h"
#include "base/spawn.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/util/clip.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::files {

namespace {

constexpr std::size_t kMaxLines = 100;
constexpr std::size_t kMaxBytes = 16384;
constexpr auto kSearchLimit = std::chrono::seconds(30);

}  // namespace

bool command_exists(const std::string& name, base::ChildOps& ops) {
  auto child = base::Child::spawn({.program = "which",
                                   .args = {name},
                                   .stdin_mode = base::StdinMode::kNull,
                                   .stdout_mode = base::OutputMode::kNull,
                                   .stderr_mode = base::OutputMode::kNull,
                                   .ops = &ops});
  if (!child) return false;
  const auto status = child->wait();
  return status && status->success();
}

std::vector<std::string> build_rg_args(const std::string& pattern, const std::string& target,
                                       const std::optional<std::string>& include,
                                       bool ignore_case) {
  std::vector<std::string> args = {
      "-n",   "--no-heading",         "--color", "never", "--max-count", "100", "--max-columns",
      "1000", "--max-columns-preview"};
  if (ignore_case) args.push_back("-i");
  if (target == ".") {
    for (const char* a : {"--glob", "!node_modules/**", "--glob", "!**/*.map"}) args.push_back(a);
  }
  if (include) {
    args.push_back("--glob");
    args.push_back(*include);
  }
  args.insert(args.end(), {"-e", pattern, "--", target});
  return args;
}

std::vector<std::string> build_grep_args(const std::string& pattern, const std::string& target,
                                         const std::optional<std::string>& include,
                                         bool ignore_case) {
  std::vector<std::string> args = {target == "." ? "-rn" : "-n", "--color=never", "-I", "-m",
                                   "100"};
  if (ignore_case) args.push_back("-i");
  if (target == ".") {
    for (const char* a : {"--exclude-dir", "node_modules", "--exclude", "*.map"}) {
      args.push_back(a);
    }
    if (include) {
      args.push_back("--include");
      args.push_back(*include);
    }
  }
  args.insert(args.end(), {"-e", pattern, "--", target});
  return args;
}

void SearchOutputFormatter::feed(std::string_view bytes) {
  std::size_t from = 0;
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos;
       nl = bytes.find('\n', from)) {
    if (partial_.empty()) {
      take_line(bytes.substr(from, nl - from));
    } else {
      partial_.append(bytes.substr(from, nl - from));
      take_line(partial_);
      partial_.clear();
    }
    from = nl + 1;
  }
  partial_.append(bytes.substr(from));
}

void SearchOutputFormatter::take_line(std::string_view raw) {
  if (raw.empty()) return;
  const std::string text = base::decode_utf8_lossy(raw);
  if (!base::trim_unicode(text).empty()) blank_ = false;
  ++total_;
  auto shown = util::clip_line_for_display(text);
  if (shown.clipped) ++clipped_;
  if (truncated_) return;
  if (edge_) {  // the edge line was not the last one after all
    edge_.reset();
    truncated_ = true;
    return;
  }
  if (kept_.size() == kMaxLines) {
    truncated_ = true;
    return;
  }
  const std::size_t before = kept_bytes_ + (kept_.empty() ? 0 : 1);  // with the joining line feed
  if (before + shown.text.size() + 1 <= kMaxBytes) {
    kept_bytes_ = before + shown.text.size();
    kept_.push_back(std::move(shown.text));
  } else if (before + shown.text.size() <= kMaxBytes) {
    edge_ = std::move(shown.text);
  } else {
    truncated_ = true;
  }
}

std::string SearchOutputFormatter::finish() {
  if (!partial_.empty()) {
    take_line(partial_);
    partial_.clear();
  }
  if (edge_) {
    kept_.push_back(std::move(*edge_));
    edge_.reset();
  }
  if (total_ == 0) return "";
  std::string text;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (i > 0) text += '\n';
    text += kept_[i];
  }
  std::vector<std::string> notes;
  if (total_ > kept_.size()) {
    notes.push_back("showing " + std::to_string(kept_.size()) + " of " + std::to_string(total_) +
                    " matches");
  }
  if (truncated_) notes.push_back("output capped at 16KB. Narrow path/include for more");
  if (clipped_ > 0) {
    notes.push_back(std::to_string(clipped_) + " long line(s) clipped to 1000 chars each");
  }
  return with_notes(std::move(text), notes);
}

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search file contents using regex patterns (powered by ripgrep if available, falling "
         "back to grep). Returns up to 100 matching lines with file paths and line numbers.";
}

nlohmann::json GrepTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"pattern", {{"type", "string"}, {"description", "Regex pattern to search for"}}},
        {"path",
         {{"type", "string"},
          {"description", "File or directory to search in (default: working directory)"}}},
        {"include",
         {{"type", "string"}, {"description", "Glob pattern to filter files (e.g. \"*.ts\")"}}},
        {"ignore_case",
         {{"type", "boolean"}, {"description", "Case insensitive search (default: false)"}}}}},
      {"required", {"pattern"}},
  };
}

ToolResult GrepTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  if (auto refusal = util::nul_path_refusal(name(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto pattern = string_arg(arguments, "pattern");
  if (!pattern) return ToolResult::error("Missing required parameter: pattern");
  const auto path_arg = string_arg(arguments, "path");
  const std::filesystem::path path = path_arg ? util::resolve_path(*path_arg, cwd_) : cwd_;
  const auto include = string_arg(arguments, "include");
  const bool ignore_case = flag_arg(arguments, "ignore_case");

  std::filesystem::path dir = path;
  std::string target = ".";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (path.has_parent_path()) dir = path.parent_path();
    const std::string name = path.filename().string();
    if (!name.empty()) target = base::decode_utf8_lossy(name);
  }

  base::SpawnOptions options;
  options.ops = &child_ops_;
  options.cwd = dir.string();
  options.stdin_mode = base::StdinMode::kNull;
  const auto companion = bin_dir_ ? std::optional(*bin_dir_ / "rg") : std::nullopt;
  if (companion && ::stat(companion->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    options.program = companion->string();
    options.args = build_rg_args(*pattern, target, include, ignore_case);
  } else if (probe_("rg")) {
    options.program = "rg";
    options.args = build_rg_args(*pattern, target, include, ignore_case);
  } else {
    options.program = "grep";
    options.args = build_grep_args(*pattern, target, include, ignore_case);
  }

  auto child = base::Child::spawn(options);
  if (!child) return ToolResult::error("Error: " + child.error().message());
  const auto deadline = clock_.now() + kSearchLimit;

  struct Outcome {
    base::Result<base::ExitStatus, base::OsError> status = base::ExitStatus{};
    std::string formatted;
    bool blank = true;
    std::string err;
  };
  auto done = std::make_shared<base::OneShot<Outcome>>();
  std::stop_source abandon;
  std::jthread collector([done, child = std::move(*child), stop = abandon.get_token()]() mutable {
    SearchOutputFormatter out;
    std::string err;
    base::ChildPump pump(child, stop);
    for (;;) {
      auto ev = pump.next();
      using Kind = base::PumpEvent::Kind;
      if (ev.kind == Kind::kStdout) {
        out.feed(ev.data);
      } else if (ev.kind == Kind::kStderr) {
        err += ev.data;
      } else if (ev.kind == Kind::kStopped) {
        child.detach();  // not signalled; reaped when it exits
        return;
      } else if (ev.kind == Kind::kStdoutFailed || ev.kind == Kind::kStderrFailed ||
                 ev.kind == Kind::kWaitFailed) {
        child.detach();
        done->set(Outcome{base::Err(ev.error), {}, true, {}});
        return;
      } else if (ev.kind == Kind::kDone) {
        const auto status = child.wait();
        const bool blank = out.blank();
        std::string formatted = out.finish();
        done->set(Outcome{status, std::move(formatted), blank, std::move(err)});
        return;
      }
    }
  });

  const std::stop_token cancel = context.cancel.value_or(std::stop_token{});
  const auto waited = done->wait_until(clock_, deadline, cancel);
  if (waited != base::WaitStatus::Ready) {
    abandon.request_stop();
    collector.join();
    return ToolResult::error(waited == base::WaitStatus::TimedOut ? "Search timed out after 30s"
                                                                  : "Search cancelled");
  }
  collector.join();
  Outcome outcome = done->take();
  if (!outcome.status) return ToolResult::error("Error: " + outcome.status.error().message());
  if (outcome.status->code() == 1 && outcome.blank) return ToolResult::text("No matches found.");
  if (!outcome.formatted.empty()) return ToolResult::text(std::move(outcome.formatted));
  if (outcome.err.empty()) return ToolResult::text("No matches found.");
  return ToolResult::error("Error: " + base::decode_utf8_lossy(outcome.err));
}

}  // namespace tessaron::tools::files
