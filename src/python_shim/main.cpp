// tessaron-python-shim: started through a link ROOT/bin/NAME of an owner
// runtime, it runs the entry NAME that ROOT/manifest.json describes: the
// runtime's interpreter with "-m MODULE" or the script target, then its own
// arguments, with the entry's "env" over the inherited environment. The
// working directory and the standard streams stay as they are, so the exit
// status is the entry's. A missing manifest or entry: one line on standard
// error, status 127.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/capped_read.h"

namespace {

constexpr int kNotRunnable = 127;

int fail(const std::string& message) {
  std::fprintf(stderr, "tessaron-python-shim: %s\n", message.c_str());
  return kNotRunnable;
}

// The path this program was started through: argv[0] as given when it
// holds a "/", else the first PATH entry holding that name. The link itself
// is not resolved: its location names the runtime.
std::optional<std::filesystem::path> invoked_path(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A manifest lists a handful of entries; the cap only keeps something else
// put in its place from being read without end.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// A regular file's content (a FIFO never holds the open), or none.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = tessaron::base::read_regular_file_capped(path, kMaxManifestBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

const nlohmann::json* find_entry(const nlohmann::json& manifest, const std::string& name) {
  auto entries = manifest.find("entries");
  if (entries == manifest.end() || !entries->is_array()) return nullptr;
  for (const auto& entry : *entries) {
    auto entry_name = entry.find("name");
    if (entry.is_object() && entry_name != entry.end() && entry_name->is_string() &&
        entry_name->get<std::string>() == name) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<std::string> string_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  auto link = invoked_path(argc > 0 ? argv[0] : nullptr);
  if (!link) return fail("cannot tell which entry to run");
  const std::string name = link->filename().string();
  const std::filesystem::path root = link->parent_path().parent_path();
  const std::filesystem::path manifest_path = root / "manifest.json";

  auto text = read_text(manifest_path);
  if (!text) return fail("cannot read owner manifest " + manifest_path.string());
  nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return fail("invalid owner manifest " + manifest_path.string());
  }
  const nlohmann::json* entry = find_entry(manifest, name);
  if (!entry) return fail("no entry " + name + " in " + manifest_path.string());
  auto runtime = manifest.find("runtime");
  auto python = runtime != manifest.end() ? string_at(*runtime, "python") : std::nullopt;
  if (!python) return fail("no interpreter in " + manifest_path.string());
  const std::string interpreter = (root / *python).string();

  std::vector<std::string> args = {interpreter};
  const auto kind = string_at(*entry, "kind");
  if (kind == "module") {
    auto module = string_at(*entry, "module");
    if (!module) return fail("entry " + name + " names no module");
    args.push_back("-m");
    args.push_back(*module);
  } else if (kind == "script") {
    auto target = string_at(*entry, "target");
    if (!target) return fail("entry " + name + " names no script");
    args.push_back(*target);
  } else {
    return fail("entry " + name + " has an unknown kind");
  }
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  if (auto env = entry->find("env"); env != entry->end() && env->is_object()) {
    for (const auto& [key, value] : env->items()) {
      if (value.is_string()) ::setenv(key.c_str(), value.get<std::string>().c_str(), 1);
    }
  }

  std::vector<char*> exec_args;
  for (auto& arg : args) exec_args.push_back(arg.data());
  exec_args.push_back(nullptr);
  ::execv(interpreter.c_str(), exec_args.data());
  return fail("cannot run " + interpreter + ": " + std::strerror(errno));
}
