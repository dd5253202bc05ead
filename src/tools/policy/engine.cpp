/*
 * Judges a tool call and answers allow, ask, ask as dangerous, or deny, with a reason. The rows
 * are compiled once; after that a call is reduced to a subject, a path or search root, and a
 * command, and tried against deny rows, session grants, the read rows for search roots, and the
 * remaining rows, in that order. With no match the answer is ask, or allow in YOLO mode. Grants
 * and YOLO flags are kept per session id, under a lock of their own each. A decision made from the
 * rows or grants carries what it judged, and handing that back is how a grant for the session is
 * stored.
 */
#include "tools/policy/engine.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <variant>

#include "base/glob.h"
#include "base/home.h"
#include "base/log.h"
#include "base/text.h"
#include "tools/policy/extract.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::policy {
namespace {

using Kind = PolicyDecisionKind;

// Replaced when a row is matched, not when it is compiled, because the workspace belongs to the
// call.
constexpr std::string_view kWorkspaceToken = "${workspace}";
constexpr std::string_view kNoRule = "No matching rule \u2014 defaulting to ask";

#ifdef __APPLE__
// macOS file systems ignore case by default, so there even Allow rows and grants compare
// lower-cased.
constexpr bool kFoldAllPaths = true;
#else
constexpr bool kFoldAllPaths = false;
#endif

// Turns "//a///b/" into "/a/b/": a single trailing slash is kept.
std::string collapse_slashes(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// The call's file path in both forms: as resolved and lower-cased.
struct CallPath {
  std::string exact;
  std::string folded;
};

// Whole-path glob match. `fold` lower-cases both sides; otherwise the
// comparison is case-exact.
bool glob_matches(std::string_view pattern, const CallPath& path, bool fold) {
  // `path` holds both forms already, so only the pattern is folded here. A pattern that does not
  // parse matches nothing.
  const std::string text = fold ? base::to_lower_unicode(pattern) : std::string(pattern);
  auto parsed = base::GlobPattern::parse(text);
  if (!parsed) return false;
  return parsed->matches(fold ? path.folded : path.exact);
}

// Decides whether a Deny row hit by a command becomes a dangerous question instead of a refusal.
bool is_process_subject(std::string_view subject) {
  return subject == kSubjectTerminal || subject == kSubjectDirect || subject == kSubjectPython;
}

bool has_subject(const std::vector<std::string>& tools, std::string_view subject) {
  for (const auto& t : tools) {
    if (t == subject) return true;
  }
  return false;
}

// A grant pattern as matched against paths: runs of "/" as one, lower-cased
// where paths fold.
std::optional<base::GlobPattern> parse_grant_glob(std::string_view pattern) {
  std::string text = collapse_slashes(std::string(pattern));
  if (kFoldAllPaths) text = base::to_lower_unicode(text);
  auto parsed = base::GlobPattern::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The subject must be equal, then "*" covers the whole subject. A call with a path is settled by
// the glob alone and does not fall back to its command. Commands are compared as plain text, so a
// grant for "ls *.txt" covers that very command and not "ls a.txt".
bool grant_matches(const SessionGrant& grant, const std::optional<base::GlobPattern>& glob,
                   std::string_view subject, const std::optional<CallPath>& path,
                   const std::optional<std::string>& command) {
  if (grant.subject != subject) return false;
  if (grant.pattern == "*") return true;
  if (path) return glob && glob->matches(kFoldAllPaths ? path->folded : path->exact);
  if (command) return grant.pattern == *command;
  return false;
}

// True when the directory `root` lies above (or at) the protected place of a
// "~/..." read row: "~/.ssh/id_*" protects ~/.ssh, "~/.aws/credentials" the
// file itself. Compared lower-cased, like the Ask rows.
bool search_root_contains(const CallPath& root, std::string_view glob,
                          const std::optional<std::string>& alt_home) {
  if (glob.empty() || glob.front() != '~') return false;
  std::string_view rest = glob.substr(1);
  // Cuts the row back to the last directory before its first wildcard: "/.ssh/id_*" becomes
  // "/.ssh". A row without wildcards is kept whole.
  if (const auto wild = rest.find_first_of("*?["); wild != std::string_view::npos) {
    rest = rest.substr(0, rest.rfind('/', wild));
  }
  std::vector<std::string> homes;
  if (const auto home = base::home_directory_from_env()) homes.push_back(home->string());
  // The root may have been given under its canonical path, so the protected place is built under
  // both forms of the home directory.
  if (alt_home) homes.push_back(*alt_home);
  for (const auto& home : homes) {
    const std::string target = base::to_lower_unicode(collapse_slashes(home + std::string(rest)));
    const std::string& dir = root.folded;
    if (target == dir) return true;
    // The added slash makes the prefix end at a path component: "/home/u/.ss" is not above
    // "/home/u/.ssh", while "/home/u" is. The root "/" already ends in one.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

// The pattern a session grant of the call holds, made of the places judged
// (see JudgedCall::grant_pattern).
std::optional<std::string> grant_pattern_of(std::string_view tool_name, const ToolPlaces& places,
                                            const std::optional<CallPath>& path,
                                            const std::optional<CallPath>& root,
                                            const std::optional<std::string>& command) {
  // These two tools are granted for their whole subject, not for one command.
  if (tool_name == "run_process" || tool_name == "python_execute") return "*";
  if (file_place(places) != nullptr) {
    // A file tool whose path could not be determined has nothing to grant; grant_judged then
    // returns false.
    if (!path) return std::nullopt;
    // Escaped because the grant is parsed as a glob later: a file named "a*b" must not open "axb".
    // The form chosen is the one grant_matches compares with.
    return escape_glob(kFoldAllPaths ? path->folded : path->exact);
  }
  if (root) return escape_glob(kFoldAllPaths ? root->folded : root->exact);
  // Left unescaped, since grant_matches compares commands for equality.
  if (command) return *command;
  return "*";
}

}  // namespace

// The compiled rows, not changed once rules() has published them and so readable without a lock;
// the home cache is the one part that still changes, under its mutex.
struct PolicyEngine::Rules {
  struct Compiled {
    RuleMatcher matcher;
    std::string glob;                       // PathGlob
    // Null for the other matchers. A row whose regex does not compile is not added to the list, so
    // matches may dereference this for a CommandRegex row.
    std::shared_ptr<const re2::RE2> regex;  // CommandRegex
    std::vector<std::string> tools;
    std::string reason;
    Kind decision;

    // `alt_home` is the canonical form of the home directory when it differs
    // from its text: Deny and Ask rows under "~" are tried with it too, since
    // existing files are seen under their canonical paths.
    bool matches(std::string_view subject, const std::optional<CallPath>& path,
                 const std::optional<std::string>& command,
                 const std::optional<std::filesystem::path>& workspace,
                 const std::optional<std::string>& alt_home) const {
      if (!has_subject(tools, subject)) return false;
      switch (matcher) {
        case RuleMatcher::PathGlob:
          if (!path) return false;
          // The tilde is expanded for each match, so the row follows the home directory the
          // environment names at that moment.
          if (glob_row_matches(expand_tilde(glob), *path, workspace)) return true;
          return alt_home && decision != Kind::Allow && !glob.empty() && glob.front() == '~' &&
                 glob_row_matches(escape_glob(*alt_home) + glob.substr(1), *path, workspace);
        case RuleMatcher::CommandRegex:
          // A partial match finds the pattern anywhere in the command unless the pattern anchors
          // itself.
          return command && re2::RE2::PartialMatch(*command, *regex);
        case RuleMatcher::Any:
          return true;
      }
      return false;
    }

    bool glob_row_matches(std::string pattern, const CallPath& path,
                          const std::optional<std::filesystem::path>& workspace) const {
      if (workspace) {
        pattern = expand_workspace(pattern, workspace->string());
      } else if (pattern.find(kWorkspaceToken) != std::string::npos) {
        // Without a workspace the token has no meaning, so the row does not apply.
        return false;
      }
      // Allow rows compare case-exactly where the file system does, so a
      // sibling differing only in case is not taken for the workspace.
      const bool fold = kFoldAllPaths || decision != Kind::Allow;
      return glob_matches(collapse_slashes(std::move(pattern)), path, fold);
    }
  };
  // Kept in row order, which matters: the first matching row gives the decision and its reason.
  std::vector<Compiled> list;

  // HOME text -> its canonical form when that differs from the text.
  mutable std::mutex home_mutex;
  // Keyed by the text, so a changed home gets an entry of its own. An empty value is cached too
  // and means there is no differing form.
  mutable std::map<std::string, std::optional<std::string>> home_cache;

  std::optional<std::string> alternative_home() const {
    const auto home = base::home_directory_from_env();
    if (!home) return std::nullopt;
    const std::string text = home->string();
    // Held across the file system lookup, so concurrent callers wait for one result instead of
    // repeating it.
    std::lock_guard lock(home_mutex);
    if (const auto it = home_cache.find(text); it != home_cache.end()) return it->second;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*home, ec);
    std::optional<std::string> alt;
    // Differences in repeated slashes alone do not make an alternative. A failed lookup also
    // leaves `alt` empty.
    if (!ec && collapse_slashes(canonical.string()) != collapse_slashes(text)) {
      alt = canonical.string();
    }
    home_cache.emplace(text, alt);
    return alt;
  }
};

// Puts each wildcard in a class of one character, so it stands for itself: "a*b" becomes "a[*]b".
// A "]" needs no escape, as no class is left open before it.
std::string escape_glob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Only a leading "~" is expanded. The home directory is escaped, so wildcard characters in its
// name stay literal; the rest of the pattern keeps its wildcards. Without a home the pattern is
// returned as it is.
std::string expand_tilde(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '~') return std::string(pattern);
  const auto home = base::home_directory_from_env();
  if (!home) return std::string(pattern);
  return escape_glob(home->string()) + std::string(pattern.substr(1));
}

std::string expand_workspace(std::string_view pattern, std::string_view workspace) {
  const std::string replacement = escape_glob(workspace);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = pattern.find(kWorkspaceToken, pos);
    if (hit == std::string_view::npos) break;
    out.append(pattern.substr(pos, hit - pos));
    out += replacement;
    pos = hit + kWorkspaceToken.size();
  }
  out.append(pattern.substr(pos));
  return out;
}

PolicyEngine::PolicyEngine() : rows_(builtin_rules()) {}

// Compiles at once, whereas the built-in rows wait for their first use.
PolicyEngine::PolicyEngine(std::vector<PolicyRule> rows) : rows_(std::move(rows)) { (void)rules(); }

PolicyEngine::~PolicyEngine() = default;

const PolicyEngine::Rules& PolicyEngine::rules() const {
  // Concurrent first callers wait here until the rows are compiled. The work moves strings out of
  // `rows_`, so it must not run twice.
  std::call_once(compiled_, [this] {
    auto rules = std::make_unique<Rules>();
    for (auto& row : rows_) {
      Rules::Compiled compiled{row.matcher,           {},          nullptr, std::move(row.tools),
                               std::move(row.reason), row.decision};
      if (row.matcher == RuleMatcher::PathGlob) {
        compiled.glob = row.pattern.value_or("");
      } else if (row.matcher == RuleMatcher::CommandRegex) {
        const std::string pattern = row.pattern.value_or("");
        re2::RE2::Options options;
        options.set_log_errors(false);
        auto regex = std::make_shared<re2::RE2>(pattern, options);
        if (!regex->ok()) {
          base::log::warn(kLogTarget, "policy rule regex failed to compile: " + regex->error(),
                          {{"pattern", pattern}});
          // The row is left out and the others still apply; rule_count does not include it.
          continue;
        }
        compiled.regex = std::move(regex);
      }
      rules->list.push_back(std::move(compiled));
    }
    // Its strings have been moved out, so `rules_` is the sole source from here on.
    rows_.clear();
    rules_ = std::move(rules);
  });
  return *rules_;
}

std::size_t PolicyEngine::rule_count() const { return rules().list.size(); }

// The order of the steps is the policy. Deny rows come before grants and YOLO mode, so neither
// overrides them; grants come before Ask rows, so a granted call is not asked about again.
PolicyDecision PolicyEngine::evaluate_for_session(
    std::string_view tool_name, const ToolPlaces& places, const nlohmann::json& arguments,
    const std::optional<std::string>& session_id,
    const std::optional<std::filesystem::path>& workspace, const std::filesystem::path& cwd,
    const std::optional<std::string>& resolved_file) const {
  if (auto refusal = util::nul_path_refusal(places, arguments, cwd)) {
    // Returned without a judged call, as neither subject nor path has been derived yet.
    return {std::move(*refusal), std::nullopt, Kind::Deny};
  }
  const Rules& compiled = rules();
  const std::string subject = derive_policy_subject(tool_name, arguments);
  // A call without a subject is not auto-approved, even in a YOLO session.
  const bool yolo = !subject.empty() && is_yolo_mode(session_id);

  // The place the tool acts on, where it was resolved once: a file it
  // reads or makes, or the folder it lists or searches (its search root).
  std::optional<CallPath> resolved;
  if (resolved_file) {
    // The resolved place is preferred to the path in the arguments, so the judgement concerns the
    // place the tool will act on.
    std::string exact = base::decode_utf8_lossy(*resolved_file);
    resolved = CallPath{exact, base::to_lower_unicode(exact)};
  }
  // A process's folder is neither: the process is judged by its command.
  const bool resolved_root = resolved && searched_place(places) != nullptr;
  std::optional<CallPath> path;
  if (resolved && file_place(places) != nullptr) {
    path = resolved;
  } else if (auto exact = extract_file_path_exact(places, arguments, cwd)) {
    path = CallPath{*exact, base::to_lower_unicode(*exact)};
  }
  const auto command = extract_command(tool_name, arguments);
  // grep, glob and ls reach files too: their search root stands in for the
  // file path in grants and in the checks of the private-key read rows.
  std::optional<CallPath> root;
  if (resolved_root) {
    root = resolved;
  } else if (auto exact = extract_search_root(places, arguments, cwd)) {
    root = CallPath{*exact, base::to_lower_unicode(*exact)};
  }
  // Every decision carries what it judged; a session grant is made of
  // that alone.
  const JudgedCall judged(subject, grant_pattern_of(tool_name, places, path, root, command));
  const auto decide = [&judged](std::string reason, Kind kind) {
    return PolicyDecision{std::move(reason), std::nullopt, kind, judged};
  };

  // Stands before the rows and grants, so without a workspace a write or edit asks even where a
  // grant covers it. YOLO mode skips this step.
  if (!yolo && !workspace && (tool_name == "write" || tool_name == "edit")) {
    return decide("No workspace specified \u2014 write operations require confirmation", Kind::Ask);
  }
  const auto alt_home = compiled.alternative_home();

  for (const auto& rule : compiled.list) {
    if (rule.decision != Kind::Deny || !rule.matches(subject, path, command, workspace, alt_home))
      continue;
    // A command meant for a process can still be confirmed by the user, with a warning; a denied
    // path stays denied.
    const bool dangerous = command.has_value() && is_process_subject(subject);
    return decide(rule.reason, dangerous ? Kind::AskDangerous : Kind::Deny);
  }

  {
    // A shared lock lets evaluations run side by side; grant_session and clear_session_grants take
    // it exclusively.
    std::shared_lock lock(grants_mutex_);
    if (const auto it = grants_.find(session_id); it != grants_.end()) {
      for (const auto& stored : it->second) {
        // A search is compared by its root, the same choice grant_pattern_of makes when the grant
        // is formed.
        if (grant_matches(stored.grant, stored.glob, subject, root ? root : path, command)) {
          return decide("Allowed by session grant", stored.grant.decision);
        }
      }
    }
  }

  const auto yolo_line = [&](std::string_view reason) {
    base::log::info(kLogTarget, "policy:yolo:auto-approve",
                    {{"session_id", session_id.value_or("")},
                     {"tool", subject},
                     {"reason", std::string(reason)}});
  };
  // Used for the search root checks: the Ask that YOLO mode turns into a logged Allow, keeping the
  // row's reason in the text.
  const auto decide_ask = [&](const std::string& reason) -> PolicyDecision {
    if (yolo) {
      yolo_line(reason);
      return decide(reason + " (Auto-approved by YOLO mode)", Kind::Allow);
    }
    return decide(reason, Kind::Ask);
  };
  if (root) {
    for (const auto& rule : compiled.list) {
      if (rule.matcher != RuleMatcher::PathGlob || rule.decision != Kind::Ask ||
          !has_subject(rule.tools, "read")) {
        continue;
      }
      // Matched under the subject "read", not the call's own, so that listing or searching a
      // protected place asks as reading it does.
      if (rule.matches("read", root, std::nullopt, workspace, alt_home)) {
        return decide_ask(rule.reason);
      }
      // grep prints contents: a search root above a protected file asks too.
      if (tool_name == "grep" && search_root_contains(*root, rule.glob, alt_home)) {
        return decide_ask(rule.reason);
      }
    }
  }
  // Allow and Ask rows compete by position: whichever matches first decides, so a broad Allow row
  // placed early hides a later Ask row.
  for (const auto& rule : compiled.list) {
    if (rule.decision == Kind::Deny || !rule.matches(subject, path, command, workspace, alt_home))
      continue;
    if (yolo && rule.decision == Kind::Ask) {
      yolo_line(rule.reason);
      return decide(rule.reason + " (Auto-approved by YOLO mode)", Kind::Allow);
    }
    return decide(rule.reason, rule.decision);
  }

  if (yolo) {
    yolo_line(kNoRule);
    return decide("Auto-approved by YOLO mode (no matching rule)", Kind::Allow);
  }
  return decide(std::string(kNoRule), Kind::Ask);
}

// An absent session id is a key like the others, with its own flag and grants.
bool PolicyEngine::is_yolo_mode(const std::optional<std::string>& session_id) const {
  std::shared_lock lock(yolo_mutex_);
  return yolo_.contains(session_id);
}

void PolicyEngine::set_yolo_mode(const std::optional<std::string>& session_id, bool enabled) {
  std::unique_lock lock(yolo_mutex_);
  if (enabled) {
    yolo_.insert(session_id);
  } else {
    yolo_.erase(session_id);
  }
}

void PolicyEngine::grant_session(const std::optional<std::string>& session_id, std::string subject,
                                 std::string pattern, PolicyDecisionKind decision) {
  // Parsed before the lock is taken, and once per grant, so evaluations need not parse it again. A
  // pattern that does not parse is stored without a glob and can still match as a command.
  auto glob = parse_grant_glob(pattern);
  std::unique_lock lock(grants_mutex_);
  auto& list = grants_[session_id];
  for (const auto& stored : list) {
    // A repeated subject and pattern changes nothing: the grant stored first keeps its decision,
    // even if this one differs.
    if (stored.grant.subject == subject && stored.grant.pattern == pattern) return;
  }
  list.push_back(
      StoredGrant{SessionGrant{std::move(subject), std::move(pattern), decision}, std::move(glob)});
}

void PolicyEngine::clear_session_grants(const std::optional<std::string>& session_id) {
  std::unique_lock lock(grants_mutex_);
  grants_.erase(session_id);
}

// Takes the two locks one after the other, so another thread may briefly see the grants gone and
// YOLO mode still on.
void PolicyEngine::clear_session_state(const std::optional<std::string>& session_id) {
  clear_session_grants(session_id);
  set_yolo_mode(session_id, false);
}

// Uses the same derivation as evaluate_for_session, so a prompt names the subject that the
// decision was made for.
std::string PolicyEngine::permission_prompt_subject(std::string_view tool_name,
                                                    const nlohmann::json& arguments) {
  return derive_policy_subject(tool_name, arguments);
}

// Returns false and stores nothing when the call had no pattern to grant; otherwise the grant is
// an Allow for the judged subject.
bool PolicyEngine::grant_judged(const std::optional<std::string>& session_id,
                                const JudgedCall& judged) {
  if (!judged.grant_pattern()) return false;
  grant_session(session_id, judged.grant_subject(), *judged.grant_pattern(), Kind::Allow);
  return true;
}

}  // namespace tessaron::tools::policy
