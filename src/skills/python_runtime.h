#pragma once

// The Python runtime section of a skill's body: the tools and scripts the
// skill wants installed, declared in plain lines such as
//
//   python_tools:
//     - package: ruff
//       executable: ruff
//   python_scripts:
//     - name: convert
//       path: scripts/convert.py
//       requirements: [pandas, 'openpyxl']

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "skills/skill.h"

namespace tessaron::skills {

// Reads the section from `body` (never from the front matter). Lines are
// trimmed; empty lines and lines beginning with "#" are skipped; lines before
// the first "python_tools:" or "python_scripts:" header are ignored; a header
// closes the pending items and switches the section.
//   Tools: "- " opens a new tool and its remainder is read as a key line;
//     "package" sets the package, "executable" and "name" the executable; a
//     tool without a package is dropped, one without an executable gets the
//     package's name.
//   Scripts (only lines longer than one byte): "requirements:" turns the
//     requirements list on; while it is on, "- x" adds the requirement x to
//     the open script (even "- name: y"); otherwise "- " opens a new script.
//     Key lines set "name", "path" and "requirements" ("[a, b]" or a single
//     value; replaces earlier requirements); every key line turns the list
//     off. A script needs a name and a path.
// Items stay in file order. Never fails: malformed lines are ignored.
SkillPythonRuntime parse_python_runtime(std::string_view body);

// Splits a line at its first ":" into the trimmed key and the clean_scalar
// of the rest; none without ":".
std::optional<std::pair<std::string, std::string>> parse_key_value(std::string_view line);

// `text` trimmed, then without every '"' at both ends, then without every
// '\'' at both ends: "\"'x'\"" -> x, but "'\"x\"'" -> "x" (quotes kept).
std::string clean_scalar(std::string_view text);

}  // namespace tessaron::skills
