/*
 * Joins a link to a base URL by cutting both into parts, choosing each part from the link or the
 * base, and gluing the result together again. The parts are views into the caller's texts, so
 * these must live until the result string is built. Paths that are merged or taken from the link
 * pass through remove_dot_segments; a base path taken over whole does not.
 */
#include "tools/python_runtime/uri_reference.h"

namespace tessaron::tools::python_runtime {
namespace {

// The five parts of a reference, split as RFC 3986 appendix B does.
struct UriParts {
  // An absent part differs from an empty one: "a?" has an empty query and keeps its "?" in the
  // result, while "a" has none.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

UriParts split(std::string_view text) {
  UriParts parts;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  // A scheme is whatever comes before the first ":" that precedes any "/".
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    // A slash before the colon makes it part of the path: "a/b:c" has no scheme. The characters
    // are not checked here, so "1x:y" yields the scheme "1x", which valid_scheme rejects later.
    if (text.substr(0, colon).find('/') == std::string_view::npos) {
      parts.scheme = text.substr(0, colon);
      text = text.substr(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    auto slash = text.find('/');
    // Without a slash the count is npos and the authority takes all the rest, leaving an empty
    // path.
    parts.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  parts.path = text;
  return parts;
}

std::string merge(const UriParts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  auto last_slash = base.path.rfind('/');
  if (last_slash == std::string_view::npos) return std::string(reference_path);
  return std::string(base.path.substr(0, last_slash + 1)) + std::string(reference_path);
}

}  // namespace

// Each round shortens the input, so the loop ends. "/a/b/../c" first moves "/a" and "/b" to the
// output; "/../c" then becomes "/c" and drops "/b", and the result is "/a/c".
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Removes two of the three characters, as the second slash begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      auto last = output.rfind('/');
      // With no slash left in the output everything is cleared, so surplus ".." segments stop at
      // the root: "/../g" gives "/g".
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Move the first segment (with its leading "/", if any) to the output.
      auto next = input.find('/', input.front() == '/' ? 1 : 0);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
    }
  }
  return output;
}

std::optional<std::string> resolve_uri_reference(std::string_view base_text,
                                                 std::string_view reference_text) {
  UriParts base = split(base_text);
  if (!base.scheme || !valid_scheme(*base.scheme)) return std::nullopt;
  UriParts reference = split(reference_text);
  // The comparison is by exact bytes, so "HTTP:g" against an "http" base keeps its own scheme.
  if (reference.scheme && *reference.scheme == *base.scheme) reference.scheme.reset();

  std::string scheme, path;
  std::optional<std::string_view> authority, query;
  if (reference.scheme) {
    scheme = std::string(*reference.scheme);
    authority = reference.authority;
    path = remove_dot_segments(reference.path);
    query = reference.query;
  } else {
    scheme = std::string(*base.scheme);
    if (reference.authority) {
      authority = reference.authority;
      path = remove_dot_segments(reference.path);
      query = reference.query;
    } else {
      authority = base.authority;
      if (reference.path.empty()) {
        path = std::string(base.path);
        // An empty link keeps the base's query, while "?y" replaces it. The base's fragment is not
        // carried over in either case.
        query = reference.query ? reference.query : base.query;
      } else {
        path = reference.path.front() == '/' ? remove_dot_segments(reference.path)
                                             : remove_dot_segments(merge(base, reference.path));
        query = reference.query;
      }
    }
  }
  // The base's scheme has passed this test already, so only a scheme from the reference can fail
  // here.
  if (!valid_scheme(scheme)) return std::nullopt;

  std::string out = scheme + ":";
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (reference.fragment) out.append("#").append(*reference.fragment);
  return out;
}

}  // namespace tessaron::tools::python_runtime
