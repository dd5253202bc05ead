#include "tools/files/include_glob.h"

#include <algorithm>

namespace tessaron::tools::files {

namespace {

// More forms than this from braces is refused rather than matched.
constexpr std::size_t kMaxForms = 1024;

std::string include_parse_error(std::string_view glob, std::string_view reason) {
  return "error parsing glob '" + std::string(glob) + "': " + std::string(reason);
}

// A character that must stand for itself, in base/glob.h's syntax.
std::string glob_literal(char c) {
  if (c == '*' || c == '?' || c == '[') return std::string("[") + c + "]";
  return std::string(1, c);
}

// Every form `body` stands for, its braces expanded and its escapes made
// into one-character sets; or ripgrep's reason for refusing it.
base::Result<std::vector<std::string>, std::string> expand_braces(std::string_view body) {
  std::vector<std::string> forms = {""};
  std::vector<std::string> group;  // the alternatives of the open group
  bool in_group = false;
  const auto emit = [&](const std::string& text) {
    if (in_group) {
      group.back() += text;
    } else {
      for (std::string& form : forms) form += text;
    }
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      emit(glob_literal(body[++i]));
    } else if (c == '[') {
      // A set is copied whole: braces and commas in it are its members.
      std::size_t end = i + 1;
      if (end < body.size() && (body[end] == '!' || body[end] == '^')) ++end;
      if (end < body.size() && body[end] == ']') ++end;
      while (end < body.size() && body[end] != ']') ++end;
      if (end == body.size())
        return base::Err(std::string("unclosed character class; missing ']'"));
      std::string set(body.substr(i, end - i + 1));
      if (set.size() > 1 && set[1] == '^') set[1] = '!';
      emit(set);
      i = end;
    } else if (c == '{') {
      if (in_group) return base::Err(std::string("nested alternate groups are not allowed"));
      in_group = true;
      group = {""};
    } else if (c == ',' && in_group) {
      group.emplace_back();
    } else if (c == '}') {
      if (!in_group) {
        return base::Err(
            std::string("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"));
      }
      in_group = false;
      if (forms.size() * group.size() > kMaxForms) {
        return base::Err(std::string("too many alternatives"));
      }
      std::vector<std::string> next;
      for (const std::string& form : forms) {
        for (const std::string& alternative : group) next.push_back(form + alternative);
      }
      forms = std::move(next);
    } else {
      emit(std::string(1, c));
    }
  }
  if (in_group) {
    return base::Err(
        std::string("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"));
  }
  return forms;
}

std::string_view last_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<IncludeGlob, std::string> IncludeGlob::parse(std::string_view glob) {
  IncludeGlob parsed;
  if (glob.empty()) {
    parsed.empty_ = true;
    return parsed;
  }
  std::string_view body = glob;
  parsed.excludes_ = body.starts_with('!');
  if (parsed.excludes_) body.remove_prefix(1);
  parsed.folders_only_ = body.size() > 1 && body.ends_with('/');
  if (parsed.folders_only_) body.remove_suffix(1);
  parsed.anchored_ = body.find('/') != std::string_view::npos;
  auto forms = expand_braces(body);
  if (!forms) return base::Err(include_parse_error(glob, forms.error()));
  for (std::string& form : *forms) {
    if (parsed.anchored_ && form.starts_with('/')) form.erase(0, 1);
    auto pattern = base::GlobPattern::parse(form);
    if (!pattern) return base::Err(include_parse_error(glob, pattern.error().reason));
    parsed.patterns_.push_back(std::move(*pattern));
    parsed.forms_.push_back(std::move(form));
  }
  return parsed;
}

bool IncludeGlob::matches(std::string_view path) const {
  const std::string_view subject = anchored_ ? path : last_name_of(path);
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const base::GlobPattern& p) { return p.matches(subject); });
}

bool IncludeGlob::matches_entry(std::string_view path, bool folder) const {
  if (empty_) return false;
  if (folders_only_ && !folder) return false;
  return matches(path);
}

namespace {

// The two exclusions every folder search is given before the include
// glob: "!node_modules/**" (below a node_modules at the top) and
// "!**/*.map" (any entry whose name ends in ".map").
bool built_in_excludes(std::string_view path) {
  if (path.starts_with("node_modules/")) return true;
  return last_name_of(path).ends_with(".map");
}

}  // namespace

bool IncludeGlob::picks(std::string_view path) const {
  // The glob given last decides for an entry it matches; an entry it does
  // not match is excluded by a built-in exclusion that matches it.
  // Folders first: an excluded folder is not entered.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string_view folder = path.substr(0, slash);
    if (matches_entry(folder, /*folder=*/true)) {
      if (excludes_) return false;
      continue;
    }
    if (built_in_excludes(folder)) return false;
  }
  if (matches_entry(path, /*folder=*/false)) return !excludes_;
  if (built_in_excludes(path)) return false;
  // Where a glob picks, a file it does not match is not searched.
  return excludes_ || empty_;
}

std::vector<std::string> IncludeGlob::base_name_globs() const {
  if (empty_ || excludes_ || folders_only_) return {};
  std::vector<std::string> globs;
  for (const std::string& form : forms_) {
    const std::string last(last_name_of(form));
    // `**` stands for any name, and sets or escapes are read differently by
    // grep's matcher: no cut is known.
    if (last == "**" || last.find_first_of("[\\") != std::string::npos) return {};
    if (std::find(globs.begin(), globs.end(), last) == globs.end()) globs.push_back(last);
  }
  return globs;
}

}  // namespace tessaron::tools::files
