/*
 * Turns the body of a skill into lists of tools and scripts with a small state machine driven by
 * lines. parse_python_runtime feeds it trimmed lines, and SectionReader remembers the current
 * section and the item being filled. An item moves to the result only when something closes it: a
 * new "- " item, a section header or the end of the body. So finish must follow the last line, and
 * since it moves the result out, a reader serves one body.
 */
#include "skills/python_runtime.h"

#include <vector>

#include "base/text.h"

namespace tessaron::skills {
namespace {

// The quotes need not pair up: one at a single end is removed too, and a text of nothing but
// quotes becomes empty.
std::string_view strip_both_ends(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// Needed besides empty(): clean_scalar trims before it removes quotes, so a quoted space comes out
// as a space.
bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// "[a, 'b', ]" -> {a, b}; any other value -> {clean_scalar(value)}.
std::vector<std::string> parse_requirements(std::string_view value) {
  const std::string_view trimmed = base::trim_unicode(value);
  // One character cannot be both brackets, so a match has at least two and the subtraction below
  // cannot wrap.
  if (!(trimmed.starts_with('[') && trimmed.ends_with(']'))) {
    return {clean_scalar(value)};
  }
  std::vector<std::string> requirements;
  std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  while (true) {
    const std::size_t comma = inner.find(',');
    // The caller's clean_scalar could not reach quotes inside the brackets, so each piece is
    // cleaned here.
    std::string piece = clean_scalar(inner.substr(0, comma));
    // Dropping empty pieces lets "[]" and a trailing comma add nothing.
    if (!piece.empty()) requirements.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return requirements;
}

// At most one of tool_ and script_ is set at a time, because a header closes both before the
// section changes.
class SectionReader {
 public:
  void line(std::string_view line) {
    if (line == "python_tools:" || line == "python_scripts:") {
      finish_tool();
      finish_script();
      // If the list stayed on, the first "- name: x" after a repeated scripts header would be
      // taken for a requirement.
      in_requirements_ = false;
      section_ = line == "python_tools:" ? Section::kTools : Section::kScripts;
      return;
    }
    if (section_ == Section::kTools) {
      tool_line(line);
    } else if (section_ == Section::kScripts) {
      script_line(line);
    }
  }

  SkillPythonRuntime finish() {
    finish_tool();
    finish_script();
    return std::move(runtime_);
  }

 private:
  enum class Section { kNone, kTools, kScripts };

  void tool_line(std::string_view line) {
    if (line.starts_with("- ")) {
      finish_tool();
      tool_.emplace();
      line.remove_prefix(2);
    }
    auto pair = parse_key_value(line);
    if (!pair) return;
    // A key line without "- " can open a tool as well; if no package follows, finish_tool discards
    // it.
    if (!tool_) tool_.emplace();
    auto& [key, value] = *pair;
    if (key == "package") {
      tool_->package = std::move(value);
    } else if (key == "executable" || key == "name") {
      tool_->executable = std::move(value);
    }
  }

  void script_line(std::string_view line) {
    if (line.size() <= 1) return;
    if (in_requirements_ && line.starts_with("- ")) {
      // "requirements:" alone opens no script, so the list can be on with none open; its entries
      // are then discarded.
      if (script_) script_->requirements.push_back(clean_scalar(line.substr(2)));
      return;
    }
    if (line.starts_with("- ")) {
      finish_script();
      script_.emplace();
      line.remove_prefix(2);
    }
    // Must come before parse_key_value, which would see an empty value here and set a list of one
    // empty requirement.
    if (line == "requirements:") {
      in_requirements_ = true;
      return;
    }
    auto pair = parse_key_value(line);
    if (!pair) return;
    in_requirements_ = false;
    if (!script_) script_.emplace();
    auto& [key, value] = *pair;
    if (key == "name") {
      script_->name = std::move(value);
    } else if (key == "path") {
      script_->path = std::move(value);
    } else if (key == "requirements") {
      script_->requirements = parse_requirements(value);
    }
  }

  void finish_tool() {
    if (!tool_) return;
    if (!is_blank(tool_->package)) {
      // The fallback has to be filled in before the tool is moved into the result.
      if (is_blank(tool_->executable)) tool_->executable = tool_->package;
      runtime_.tools.push_back(std::move(*tool_));
    }
    // Moving the value out leaves the optional set, so without the reset the emptied tool would
    // still count as open.
    tool_.reset();
  }

  void finish_script() {
    if (!script_) return;
    if (!is_blank(script_->name) && !is_blank(script_->path)) {
      runtime_.scripts.push_back(std::move(*script_));
    }
    script_.reset();
  }

  Section section_ = Section::kNone;
  bool in_requirements_ = false;
  std::optional<SkillPythonTool> tool_;
  std::optional<SkillPythonScript> script_;
  SkillPythonRuntime runtime_;
};

}  // namespace

std::string clean_scalar(std::string_view text) {
  return std::string(strip_both_ends(strip_both_ends(base::trim_unicode(text), '"'), '\''));
}

std::optional<std::pair<std::string, std::string>> parse_key_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(std::string(base::trim_unicode(line.substr(0, colon))),
                   clean_scalar(line.substr(colon + 1)));
}

SkillPythonRuntime parse_python_runtime(std::string_view body) {
  SectionReader reader;
  while (true) {
    const std::size_t end = body.find('\n');
    const std::string_view line = base::trim_unicode(body.substr(0, end));
    // Trimming removes the indentation, so nesting carries no meaning for the reader. A "#" later
    // in a line stays part of the value.
    if (!line.empty() && !line.starts_with('#')) reader.line(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return reader.finish();
}

}  // namespace tessaron::skills
