/*
 * Builds the default permission rules as an ordered list of rows, each tying tool names or process
 * subjects to a matcher, a decision and a reason. Small helpers shape the rows, and builtin_rules
 * appends them by group: file writes, file reads, low-risk tools, command denials and process
 * prompts. Within a group the specific rows stand ahead of the catch-all, an order to keep when
 * adding one. Patterns are plain text at this stage; "~" and "${workspace}" are still unexpanded
 * and no expression has been compiled.
 */
#include "tools/policy/rules.h"

#include <string_view>

namespace tessaron::tools::policy {
namespace {

using Kind = PolicyDecisionKind;

// Built on the first call and alive until the program ends, so the returned reference stays valid;
// each row takes its own copy of the list.
const std::vector<std::string>& files_written() {
  static const std::vector<std::string> tools{"write", "edit"};
  return tools;
}

const std::vector<std::string>& files_read() {
  static const std::vector<std::string> tools{"read"};
  return tools;
}

const std::vector<std::string>& low_risk_tools() {
  static const std::vector<std::string> tools{
      "glob", "grep", "ls", "web_fetch", "web_search", "render_ui", "preview_file", "tool_search"};
  return tools;
}

// These repeat the kSubject texts of extract.h, which derive_policy_subject returns. Change both
// together, or the process rows would name subjects that no call gets.
constexpr std::string_view kTerminal = "run_process_terminal";
constexpr std::string_view kDirect = "run_process_direct";
constexpr std::string_view kPython = "run_process_python";

PolicyRule glob_row(std::string_view pattern, const std::vector<std::string>& tools, Kind decision,
                    std::string_view reason) {
  // The values are positional and must follow PolicyRule's field order, where the reason comes
  // before the decision, unlike in this helper's parameters.
  return PolicyRule{RuleMatcher::PathGlob, std::string(pattern), tools, std::string(reason),
                    decision};
}

// Has no pattern, so it fits every call of its tools. The list is taken by value so that a shared
// list is copied and a temporary one moved.
PolicyRule any_row(std::vector<std::string> tools, Kind decision, std::string_view reason) {
  return PolicyRule{RuleMatcher::Any, std::nullopt, std::move(tools), std::string(reason),
                    decision};
}

PolicyRule deny_command(std::string_view subject, std::string_view pattern,
                        std::string_view reason) {
  return PolicyRule{RuleMatcher::CommandRegex,
                    std::string(pattern),
                    {std::string(subject)},
                    std::string(reason),
                    Kind::Deny};
}

// Adds the terminal row and then the direct row with the same pattern and reason.
void deny_command_pair(std::vector<PolicyRule>& rows, std::string_view pattern,
                       std::string_view reason) {
  // One expression can serve both subjects because extract_command gives a direct call as "program
  // arg arg", the same shape as a typed command.
  rows.push_back(deny_command(kTerminal, pattern, reason));
  rows.push_back(deny_command(kDirect, pattern, reason));
}

}  // namespace

std::vector<PolicyRule> builtin_rules() {
  std::vector<PolicyRule> rows;
  // The number of rows below: 18 for writes, 5 for reads, 1 for low-risk tools, 14 command denials
  // (five pairs and four single rows) and 3 process prompts. A stale number costs at most a
  // reallocation or some spare room.
  rows.reserve(41);
  const auto& written = files_written();

  rows.push_back(
      glob_row("${workspace}/**", written, Kind::Allow, "Allow writes inside the workspace"));
  rows.push_back(glob_row("~/.ssh/**", written, Kind::Deny, "Protect SSH keys and config"));
  rows.push_back(glob_row("~/.aws/**", written, Kind::Deny, "Protect AWS credentials"));
  rows.push_back(glob_row("~/.gnupg/**", written, Kind::Deny, "Protect GPG keys"));
  rows.push_back(glob_row("~/.config/gcloud/**", written, Kind::Deny, "Protect GCP credentials"));
  rows.push_back(glob_row("~/.kube/**", written, Kind::Deny, "Protect Kubernetes config"));
  rows.push_back(glob_row("~/.docker/**", written, Kind::Deny, "Protect Docker credentials"));
  rows.push_back(glob_row("/etc/**", written, Kind::Deny, "Protect system configuration"));
  // On macOS /etc is a link to /private/etc, and paths are judged with links followed, so a write
  // to /etc/hosts arrives as /private/etc/hosts and needs this row.
  rows.push_back(glob_row("/private/etc/**", written, Kind::Deny,
                          "Protect system configuration (macOS canonical path)"));
  rows.push_back(glob_row("/System/**", written, Kind::Deny, "Protect macOS system files"));
  rows.push_back(glob_row("/usr/**", written, Kind::Deny, "Protect system binaries"));
  rows.push_back(
      glob_row("C:/Windows/**", written, Kind::Deny, "Protect Windows system directory"));
  rows.push_back(
      glob_row("~/.zshrc", written, Kind::Ask, "Shell config \u2014 confirm before modifying"));
  rows.push_back(
      glob_row("~/.bashrc", written, Kind::Ask, "Shell config \u2014 confirm before modifying"));
  rows.push_back(glob_row("~/.bash_profile", written, Kind::Ask,
                          "Shell config \u2014 confirm before modifying"));
  rows.push_back(glob_row("~/.gitconfig", written, Kind::Ask,
                          "Git global config \u2014 confirm before modifying"));
  rows.push_back(glob_row("~/.npmrc", written, Kind::Ask,
                          "npm config (may contain tokens) \u2014 confirm before modifying"));
  // Fits every write and edit, including those named above, so its reason is true only for calls
  // that the workspace row has not already settled.
  rows.push_back(
      any_row(written, Kind::Ask, "File outside workspace \u2014 confirm before modifying"));
  // Goes by name alone: id_rsa and id_ed25519 match, and so does id_rsa.pub, while known_hosts
  // does not.
  rows.push_back(glob_row("~/.ssh/id_*", files_read(), Kind::Ask,
                          "Reading SSH private keys \u2014 confirm first"));
  rows.push_back(glob_row("~/.aws/credentials", files_read(), Kind::Ask,
                          "Reading AWS credentials \u2014 confirm first"));
  // The runtime's own configuration holds the providers' API keys, and the
  // user hooks file beside it says what runs on every chat.
  rows.push_back(glob_row("~/.tessaron/config.toml", files_read(), Kind::Ask,
                          "Reading tessaron configuration (may contain API keys) \u2014 confirm "
                          "first"));
  rows.push_back(glob_row("~/.tessaron/hooks.json", files_read(), Kind::Ask,
                          "Reading tessaron hooks \u2014 confirm first"));
  rows.push_back(any_row(files_read(), Kind::Allow, "Allow reading files by default"));
  rows.push_back(any_row(low_risk_tools(), Kind::Allow, "Allow low-risk utility tools by default"));

  // The name must open the command and end at a space or the end of the text: "rm x" matches,
  // "rmx" does not. Names such as ri, cpi and mi are PowerShell aliases of the item commands.
  deny_command_pair(
      rows,
      R"((?i)^\s*(rm|delete|unlink|shred|dd|truncate|kill|chmod|del|erase|rd|rmdir|ri|remove-item|mv|copy|xcopy|cpi|copy-item|mi|move|move-item|set-content|out-file)(\s|$))",
      "Block destructive file and process commands");
  // The \S* takes in suffixed tools such as "mkfs.ext4" as well as plain "mkfs".
  deny_command_pair(rows, R"((?i)^\s*mkfs\S*(\s|$))", "Block filesystem formatting");
  // The space before the dash keeps a name like "my-f" from matching. "git push
  // --force-with-lease" does match, since a word boundary follows "force".
  deny_command_pair(rows, R"((?i)^\s*git\b.*(\s(-f|-D|-d)\b|\s--(hard|force|fd|delete)\b))",
                    "Block forced git history and ref deletion commands");
  // The word may stand anywhere after git, so "git pull --rebase" matches too.
  deny_command_pair(rows, R"((?i)^\s*git\b.*\b(filter-branch|filter-repo|rebase)\b)",
                    "Block destructive git history rewrite commands");
  // Needs a database client first and a destructive word later: "psql -c DROP TABLE t" matches in
  // either case, but "deleted" does not count as "delete".
  deny_command_pair(
      rows,
      R"((?i)^\s*(mysql\w*|psql|pg_\w*|sqlplus|sqlcmd|mssql-cli|mongo\w*|redis-cli|hbase|cqlsh)\b.*\b(alter|delete|drop|truncate|remove|del|destroy|purge|clear|flush|unlink|flushdb|flushall|hdel|srem|zrem)\b)",
      "Block destructive database commands");
  // Terminal only, like the three rows after it: pipes and redirections take effect when a shell
  // reads the line.
  rows.push_back(deny_command(kTerminal, R"((curl|wget)\s+.*\|\s*(ba)?sh)",
                              "Block piping remote content into shell"));
  rows.push_back(deny_command(kTerminal, R"(>\s*/dev/sd)", "Block writes to block devices"));
  // In "rm -rf /" the optional group takes the dash, then come r, f, the space and the slash.
  rows.push_back(deny_command(kTerminal, R"(rm\s+(-\w*)?r\w*f\w*\s+/)",
                              "Block recursive forced deletion from root"));
  rows.push_back(deny_command(kTerminal, R"(chmod\s+(-\w*)?R\w*\s+777\s+/)",
                              "Block recursive world-writable from root"));

  // Prompts for process calls that no denial above has settled, one row per subject so that each
  // gives its own reason.
  rows.push_back(any_row({std::string(kTerminal)}, Kind::Ask,
                         "Shell-style process execution \u2014 confirm before running"));
  rows.push_back(any_row({std::string(kDirect)}, Kind::Ask,
                         "Structured process execution \u2014 confirm before running"));
  rows.push_back(any_row({std::string(kPython)}, Kind::Ask,
                         "Managed Python process execution \u2014 confirm before running"));
  return rows;
}

}  // namespace tessaron::tools::policy
