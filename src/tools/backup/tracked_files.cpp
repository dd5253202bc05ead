/*
 * Decides by name alone, without looking at the disk, which files are tracked and which
 * directories are passed over. A file name is tried by its extension first, whatever its ASCII
 * case, and then as a whole against a list of exact names. The tables are constants searched from
 * front to back, so there is no state to set up and no order of calls to keep.
 */
#include "tools/backup/tracked_files.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace tessaron::tools::backup {
namespace {

// Entries must be in lower case, without the dot and at most 12 bytes long: the lookup lower-cases
// its candidate and drops longer ones first, so an entry such as "MD" would match nothing.
constexpr std::array<std::string_view, 79> kTrackedExtensions = {
    "rs",           "ts",    "tsx",   "js",   "jsx",    "mjs",  "cjs",     "py",         "go",
    "java",         "c",     "h",     "cpp",  "hpp",    "cs",   "rb",      "php",        "swift",
    "kt",           "scala", "lua",   "r",    "pl",     "ex",   "exs",     "zig",        "nim",
    "dart",         "sh",    "bash",  "zsh",  "fish",   "bat",  "ps1",     "json",       "toml",
    "yml",          "yaml",  "xml",   "env",  "ini",    "conf", "cfg",     "properties", "lock",
    "editorconfig", "md",    "txt",   "rst",  "adoc",   "tex",  "pdf",     "doc",        "docx",
    "xls",          "xlsx",  "ppt",   "pptx", "csv",    "tsv",  "html",    "htm",        "css",
    "scss",         "sass",  "less",  "vue",  "svelte", "sql",  "graphql", "proto",      "hbs",
    "ejs",          "pug",   "jinja", "j2",   "tf",     "hcl",  "ipynb",
};

constexpr std::array<std::string_view, 23> kTrackedNames = {
    ".env",
    ".npmrc",
    ".nvmrc",
    "Gemfile",
    ".babelrc",
    "Makefile",
    "Procfile",
    "Rakefile",
    ".eslintrc",
    ".gitignore",
    ".env.local",
    "Dockerfile",
    ".gitmodules",
    "Jenkinsfile",
    ".prettierrc",
    ".dockerignore",
    ".ruby-version",
    ".editorconfig",
    ".tool-versions",
    ".gitattributes",
    ".python-version",
    ".env.production",
    ".env.development",
};

constexpr std::array<std::string_view, 13> kSkippedDirs = {
    ".git",   ".tox",   "dist",    "build",       ".venv",       ".next",        ".nuxt",
    "target", ".turbo", ".output", "__pycache__", ".mypy_cache", "node_modules",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool is_tracked_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") {
    const std::string_view extension = name.substr(dot + 1);
    // The longest listed extension has 12 bytes.
    if (extension.size() <= 12 && base::is_valid_utf8(extension)) {
      std::string lower(extension);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // A miss is not final: ".env.local" has the unlisted extension "local" and is still found by
      // its whole name below.
      if (contains(kTrackedExtensions, lower)) return true;
    }
  }
  return contains(kTrackedNames, name);
}

bool is_tracked_file(const std::filesystem::path& path) {
  // The view points into the temporary that filename() returns, which lives until the call is
  // over; the callee must not keep it.
  return is_tracked_file_name(path.filename().native());
}

bool should_skip_dir(std::string_view name) { return contains(kSkippedDirs, name); }

}  // namespace tessaron::tools::backup
