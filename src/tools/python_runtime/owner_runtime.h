#pragma once

// Owner runtimes: persistent Python environments that belong to a tool (the
// "owner", such as the local OCR tool) rather than to a workspace. The owner
// describes what it needs in a contract; here are the contract's checks,
// the runtime's paths under the per-user `python-tools` directory, and the
// owner manifest that records what a runtime holds.
//
//   <python-tools>/runtimes/<id>/.venv           the virtual environment
//   <python-tools>/runtimes/<id>/bin/<entry>     one shim link per entry
//   <python-tools>/runtimes/<id>/manifest.json   the owner manifest
//
// All functions are stateless and thread-safe; the ones that canonicalise
// paths or read the manifest block on the file system.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::tools::python_runtime {

// A module entry: `module` is installed and run ("python -m module").
struct PythonRuntimeOwnerToolHint {
  std::string module{};
  std::string executable{};  // the entry's name and shim file name
};

// A script entry: `target` (relative to the source root) is run.
struct PythonRuntimeOwnerScriptHint {
  std::string name{};  // the entry's name and shim file name
  std::string target{};
  std::vector<std::string> requirements{};
};

// The owner contract.
struct PythonRuntimeOwnerHint {
  std::string id{};  // its sanitised form names the runtime
  std::string label{};
  std::string source{};
  std::string source_root{};  // absolute; script targets stay inside it
  std::vector<PythonRuntimeOwnerToolHint> tools{};
  std::vector<PythonRuntimeOwnerScriptHint> scripts{};
};

// The paths of one owner runtime.
struct PythonScriptRuntimeEnvironment {
  std::string id{};
  std::filesystem::path root{};
  std::filesystem::path venv{};
  std::filesystem::path bin{};
  std::filesystem::path manifest{};
};

// ASCII lower-case letters and digits kept, everything else "-"; outer "-"
// removed; then one left-to-right pass turning each "--" into "-".
std::string sanitize_python_owner_id(std::string_view id);

// Not empty, no "--", only [a-z0-9-], starting and ending with [a-z0-9].
bool is_valid_python_runtime_id(std::string_view id);

// `text` in double quotes with \" \\ \n \r \t escaped and other control
// characters as \u00XX: how values appear in error texts.
std::string quoted_owner_value(std::string_view text);

// The checks, each giving nothing or the first error text.
base::Result<void, std::string> validate_owner_text_field(std::string_view label,
                                                          std::string_view value);
base::Result<void, std::string> validate_owner_entry_name(std::string_view label,
                                                          std::string_view value);
base::Result<std::filesystem::path, std::string> validate_owner_source_root(
    const PythonRuntimeOwnerHint& owner);
base::Result<std::filesystem::path, std::string> validate_owner_script_target(
    const PythonRuntimeOwnerHint& owner, const PythonRuntimeOwnerScriptHint& script);
base::Result<void, std::string> validate_python_runtime_owner(const PythonRuntimeOwnerHint& owner);

// The runtime's paths under the persistent tool directories; creates
// nothing. Errors: "invalid python runtime id: {id}", or no tool directory.
base::Result<PythonScriptRuntimeEnvironment, std::string> python_script_runtime_environment(
    std::string_view id);

// The modules, then every script requirement, each once (first wins).
std::vector<std::string> owner_runtime_packages(const PythonRuntimeOwnerHint& owner);

// {"PYTHONIOENCODING": "utf-8", "PYTHONUTF8": "1"}.
nlohmann::json owner_entry_environment();

// The manifest the contract describes (keys sorted); the validation's error
// otherwise.
base::Result<nlohmann::json, std::string> owner_manifest_value(const PythonRuntimeOwnerHint& owner);

// True when the manifest at `path` has "schemaVersion" the integer 1 and
// the string elements of "install"."requirements" equal
// owner_runtime_packages(owner). Any failure is false.
bool owner_manifest_requirements_match(const std::filesystem::path& path,
                                       const PythonRuntimeOwnerHint& owner);

// The same check on a parsed manifest and a requirement list.
bool manifest_lists_requirements(const nlohmann::json& manifest,
                                 const std::vector<std::string>& packages);

// True when the runtime's manifest equals owner_manifest_value(owner) with
// types kept apart (1 and 1.0 differ). Any failure is false.
bool owner_manifest_contract_match(const PythonScriptRuntimeEnvironment& runtime,
                                   const PythonRuntimeOwnerHint& owner);

// Equality of two JSON values that also tells integers from floats (a
// signed and an unsigned integer of one value are equal).
bool json_equal_strict(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace tessaron::tools::python_runtime
