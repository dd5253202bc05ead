/*
 * Checks an owner contract, derives from it the runtime id, paths, package list and manifest JSON,
 * and compares a manifest on disk with what the contract would give. The checks meet in
 * checked_script_targets, whose canonical script paths go straight into the manifest, so no
 * manifest value is built from an owner that fails them. One function yields the package list both
 * for writing a manifest and for comparing it, so its order must stay stable. The checks read the
 * disk: the source root and the script targets must exist.
 */
#include "tools/python_runtime/owner_runtime.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/path_key.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "tools/python_runtime/json_state.h"
#include "tools/python_runtime/tool_dirs.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

using nlohmann::json;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Covers the C0 range, DEL and the C1 range, so U+0085 counts as a control character although it
// lies outside ASCII.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <class Test>
bool any_code_point(std::string_view text, Test test) {
  // Steps by whole code points. Testing single bytes would mistake the continuation bytes of
  // UTF-8, 0x80 to 0xBF, for C1 controls.
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = base::code_point_at(text, pos);
    if (test(cp.value)) return true;
    pos += cp.length;
  }
  return false;
}

bool has_control(std::string_view text) { return any_code_point(text, is_control); }

bool has_white_space(std::string_view text) {
  return any_code_point(text, base::is_unicode_white_space);
}

// The value is quoted and escaped because it may hold the very control characters it is refused
// for, and those should not reach a log or terminal raw.
base::Result<void, std::string> invalid(std::string_view label, std::string_view value) {
  return base::Err("invalid " + std::string(label) + ": " + quoted_owner_value(value));
}

// Not empty, trimmed, without control characters.
bool is_clean_token(std::string_view value) {
  return !value.empty() && base::trim_unicode(value) == value && !has_control(value);
}

}  // namespace

std::string sanitize_python_owner_id(std::string_view id) {
  std::string mapped;
  for (std::size_t pos = 0; pos < id.size();) {
    auto cp = base::code_point_at(id, pos);
    char c = id[pos];
    // A multi-byte character gives one dash, not one per byte. Capitals are not lowered but become
    // dashes as well: "My Tool" maps to "-y--ool", and the steps below make that "y-ool".
    mapped.push_back(cp.length == 1 && is_lower_or_digit(c) ? c : '-');
    pos += cp.length;
  }
  std::size_t first = mapped.find_first_not_of('-');
  // Nothing but dashes, or an empty input, gives an empty id, which is_valid_python_runtime_id
  // refuses.
  if (first == std::string::npos) return {};
  mapped = mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
  std::string out;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    out.push_back(mapped[i]);
    // Each pair of dashes becomes one in a single pass: "a--b" gives "a-b", while "a---b" gives
    // "a--b", which is_valid_python_runtime_id refuses.
    if (mapped[i] == '-' && i + 1 < mapped.size() && mapped[i + 1] == '-') ++i;
  }
  return out;
}

bool is_valid_python_runtime_id(std::string_view id) {
  // Testing for empty first also keeps front() and back() below from being called on an empty
  // view.
  if (id.empty() || id.find("--") != std::string_view::npos) return false;
  if (!is_lower_or_digit(id.front()) || !is_lower_or_digit(id.back())) return false;
  for (char c : id) {
    if (!is_lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

std::string quoted_owner_value(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = base::code_point_at(text, pos);
    switch (cp.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (is_control(cp.value)) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp.value));
          out += escape;
        } else {
          out.append(text.substr(pos, cp.length));
        }
    }
    pos += cp.length;
  }
  return out + "\"";
}

base::Result<void, std::string> validate_owner_text_field(std::string_view label,
                                                          std::string_view value) {
  // Trimming serves only the test for emptiness. Blanks around the text are accepted here, unlike
  // in is_clean_token, and the value is not changed.
  if (base::trim_unicode(value).empty() || has_control(value)) return invalid(label, value);
  return {};
}

base::Result<void, std::string> validate_owner_entry_name(std::string_view label,
                                                          std::string_view value) {
  // is_clean_token has to catch the empty name, since the loop below would pass it. The character
  // set leaves out the slash, so an accepted name is a single path component and can be joined to
  // the bin directory.
  bool ok = is_clean_token(value) && value != "." && value != ".." && !value.starts_with('/');
  for (char c : value) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok) return invalid(label, value);
  return {};
}

base::Result<std::filesystem::path, std::string> validate_owner_source_root(
    const PythonRuntimeOwnerHint& owner) {
  if (auto field = validate_owner_text_field("owner source root", owner.source_root); !field) {
    return base::Err(field.error());
  }
  if (!owner.source_root.starts_with('/')) {
    return base::Err("owner source root must be absolute: " + owner.source_root);
  }
  std::error_code ec;
  // canonical needs the path to exist and resolves its links; the containment test for scripts
  // relies on a root in this form.
  auto canonical = std::filesystem::canonical(owner.source_root, ec);
  if (ec) {
    return base::Err("failed to resolve owner source root " + owner.source_root + ": " +
                     ec.message());
  }
  return canonical;
}

namespace {

// Steps 2 to 5 of the script target check, under an already resolved root.
base::Result<std::filesystem::path, std::string> script_target_under(
    const PythonRuntimeOwnerHint& owner, const PythonRuntimeOwnerScriptHint& script,
    const std::filesystem::path& root) {
  std::error_code ec;
  // Links and ".." are resolved before the comparison, not after. Under root /srv/pkg the target
  // "../x.py" resolves to /srv/x.py and is refused, and so is a link inside the root that leads
  // outside.
  auto canonical = std::filesystem::canonical(root / script.target, ec);
  if (ec) {
    return base::Err("failed to resolve script target " + script.target + " under " +
                     owner.source_root + ": " + ec.message());
  }
  // Both sides must be canonical; a root that still went through a link would make its own files
  // look as if they lay outside.
  if (!base::PathKey(canonical).is_within(base::PathKey(root))) {
    return base::Err("script target escapes owner source root: " + path_text(canonical));
  }
  return canonical;
}

base::Result<void, std::string> check_script_path(const PythonRuntimeOwnerScriptHint& script) {
  if (auto field = validate_owner_text_field("script path", script.target); !field) return field;
  // Must run before the target is joined to the root: joining an absolute path with operator/
  // discards the left side.
  if (script.target.starts_with('/')) {
    return base::Err("script path must be relative: " + script.target);
  }
  return {};
}

// The whole contract check; the canonical script targets, in script order.
base::Result<std::vector<std::filesystem::path>, std::string> checked_script_targets(
    const PythonRuntimeOwnerHint& owner) {
  // The sanitized form is judged, not the raw id, so "My Tool" passes. The error shows the id as
  // the owner gave it.
  if (!is_valid_python_runtime_id(sanitize_python_owner_id(owner.id))) {
    return base::Err("invalid python runtime owner id: " + owner.id);
  }
  if (auto r = validate_owner_text_field("owner source", owner.source); !r) {
    return base::Err(r.error());
  }
  auto root = validate_owner_source_root(owner);
  if (!root) return base::Err(root.error());
  for (const auto& tool : owner.tools) {
    if (auto r = validate_owner_entry_name("tool executable", tool.executable); !r) {
      return base::Err(r.error());
    }
    // A module may hold no white space at all, whereas a script requirement below may have blanks
    // inside it, as in "pkg >= 1".
    if (!is_clean_token(tool.module) || has_white_space(tool.module)) {
      return base::Err("invalid tool package/module: " + quoted_owner_value(tool.module));
    }
  }
  std::vector<std::filesystem::path> targets;
  for (const auto& script : owner.scripts) {
    if (auto r = validate_owner_entry_name("script name", script.name); !r) {
      return base::Err(r.error());
    }
    if (auto r = check_script_path(script); !r) return base::Err(r.error());
    auto target = script_target_under(owner, script, *root);
    if (!target) return base::Err(target.error());
    // One target is added per script and the first failure leaves the function, so targets[i]
    // belongs to owner.scripts[i]. owner_manifest_value indexes by that.
    targets.push_back(std::move(*target));
    for (const auto& requirement : script.requirements) {
      if (!is_clean_token(requirement)) {
        return base::Err("invalid script requirement: " + quoted_owner_value(requirement));
      }
    }
  }
  return targets;
}

}  // namespace

base::Result<std::filesystem::path, std::string> validate_owner_script_target(
    const PythonRuntimeOwnerHint& owner, const PythonRuntimeOwnerScriptHint& script) {
  if (auto r = check_script_path(script); !r) return base::Err(r.error());
  auto root = validate_owner_source_root(owner);
  if (!root) return base::Err(root.error());
  return script_target_under(owner, script, *root);
}

base::Result<void, std::string> validate_python_runtime_owner(const PythonRuntimeOwnerHint& owner) {
  if (auto targets = checked_script_targets(owner); !targets) return base::Err(targets.error());
  return {};
}

base::Result<PythonScriptRuntimeEnvironment, std::string> python_script_runtime_environment(
    std::string_view id) {
  // A valid id holds no slash or dot, so the root built below is a direct child of "runtimes". An
  // unsanitized id is refused here, not repaired.
  if (!is_valid_python_runtime_id(id)) {
    return base::Err("invalid python runtime id: " + std::string(id));
  }
  auto tools_dir = python_user_dir("python-tools");
  if (!tools_dir) return base::Err(std::string("no directory for python tools"));
  PythonScriptRuntimeEnvironment env{.id = std::string(id),
                                     .root = *tools_dir / "runtimes" / std::string(id)};
  // owner_manifest_value names the virtual environment ".venv" relative to the root; the two
  // places have to change together.
  env.venv = env.root / ".venv";
  env.bin = env.root / "bin";
  env.manifest = env.root / "manifest.json";
  return env;
}

std::vector<std::string> owner_runtime_packages(const PythonRuntimeOwnerHint& owner) {
  std::vector<std::string> packages;
  // Duplicates are dropped by exact text and the first place is kept: a tool module "a" and a
  // script asking for "b" and "a" give "a", "b". "a" and "a==1" differ as text, so both stay. The
  // scan is quadratic, which suits short lists.
  auto add = [&](const std::string& requirement) {
    for (const auto& known : packages) {
      if (known == requirement) return;
    }
    packages.push_back(requirement);
  };
  for (const auto& tool : owner.tools) add(tool.module);
  for (const auto& script : owner.scripts) {
    for (const auto& requirement : script.requirements) add(requirement);
  }
  return packages;
}

// Both variables have Python use UTF-8 whatever the locale: PYTHONIOENCODING for the standard
// streams, PYTHONUTF8 as its general UTF-8 mode. The values are strings, as environment variables
// need.
json owner_entry_environment() { return {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}}; }

base::Result<json, std::string> owner_manifest_value(const PythonRuntimeOwnerHint& owner) {
  auto targets = checked_script_targets(owner);
  if (!targets) return base::Err(targets.error());
  json entries = json::array();
  for (const auto& tool : owner.tools) {
    // A tool's only requirement is its own module, the same text owner_runtime_packages adds for
    // it.
    entries.push_back({{"name", tool.executable},
                       {"kind", "module"},
                       {"module", tool.module},
                       {"requirements", json::array({tool.module})},
                       {"env", owner_entry_environment()}});
  }
  for (std::size_t i = 0; i < owner.scripts.size(); ++i) {
    const auto& script = owner.scripts[i];
    // The target written is the canonical path, not the relative one from the owner. If a link on
    // the way is pointed elsewhere, the manifest text changes even though the contract did not.
    entries.push_back({{"name", script.name},
                       {"kind", "script"},
                       {"target", path_text((*targets)[i])},
                       {"requirements", script.requirements},
                       {"env", owner_entry_environment()}});
  }
  // The paths under "runtime" are relative to the runtime's root, while "sourceRoot" keeps the
  // owner's own spelling. The packages are listed again under "install" because
  // manifest_lists_requirements reads only that list.
  return json{
      {"schemaVersion", 1},
      {"owner",
       {{"id", owner.id},
        {"label", owner.label},
        {"source", owner.source},
        {"sourceRoot", owner.source_root}}},
      {"runtime", {{"kind", "python-venv"}, {"venv", ".venv"}, {"python", ".venv/bin/python"}}},
      {"install", {{"requirements", owner_runtime_packages(owner)}}},
      {"entries", std::move(entries)}};
}

namespace {

std::optional<json> read_manifest(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  // A file that cannot be read and one that does not parse give the same answer, so callers see a
  // damaged manifest as a mismatch, not as an error.
  if (!text) return std::nullopt;
  auto value = base::parse_strict_json_value(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool owner_manifest_requirements_match(const std::filesystem::path& path,
                                       const PythonRuntimeOwnerHint& owner) {
  auto manifest = read_manifest(path);
  return manifest && manifest_lists_requirements(*manifest, owner_runtime_packages(owner));
}

bool manifest_lists_requirements(const json& manifest, const std::vector<std::string>& packages) {
  if (!manifest.is_object()) return false;
  auto version = manifest.find("schemaVersion");
  // The version must be stored as an integer: nlohmann's == would also accept 1.0, which the type
  // test keeps out.
  if (version == manifest.end() || !version->is_number_integer() || version->is_number_float() ||
      *version != 1) {
    return false;
  }
  auto install = manifest.find("install");
  if (install == manifest.end() || !install->is_object()) return false;
  auto requirements = install->find("requirements");
  if (requirements == install->end() || !requirements->is_array()) return false;
  std::vector<std::string> listed;
  for (const auto& element : *requirements) {
    // Elements that are not strings are passed over, so a stored ["a", 1] counts as ["a"].
    if (element.is_string()) listed.push_back(element.get<std::string>());
  }
  // Order matters: a stored "b", "a" does not match "a", "b". That works because
  // owner_runtime_packages yields the same order for the same owner. An empty list matches an
  // owner without packages.
  return listed == packages;
}

bool owner_manifest_contract_match(const PythonScriptRuntimeEnvironment& runtime,
                                   const PythonRuntimeOwnerHint& owner) {
  auto manifest = read_manifest(runtime.manifest);
  if (!manifest) return false;
  // This runs the whole contract check again, so a source root or script that has since
  // disappeared gives false. Unlike the requirements test, a changed label or entry is a mismatch
  // too.
  auto expected = owner_manifest_value(owner);
  return expected && json_equal_strict(*manifest, *expected);
}

bool json_equal_strict(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    // A float equals only another float. nlohmann's own == would call 1 and 1.0 equal.
    if (a.is_number_float() || b.is_number_float()) {
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    }
    // Signedness alone must not make a difference: a value built from the literal 1 is stored as
    // signed, while nlohmann's parser stores a 1 it reads as unsigned.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const json& s = a.is_number_unsigned() ? b : a;
    const json& u = a.is_number_unsigned() ? a : b;
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and match
    // that unsigned value.
    return s.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  // Numbers are settled above because signed and unsigned are different types to nlohmann and
  // would fail this test.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_strict(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough; b cannot hold an
    // extra one. The order of the keys plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_strict(*it, *other)) return false;
    }
    return true;
  }
  // Only null, booleans, strings and the library's other plain kinds get here, where its own
  // comparison does not mix types.
  return a == b;
}

}  // namespace tessaron::tools::python_runtime
