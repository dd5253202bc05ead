// The built program, run as a user or a host runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "cli/golden.h"
#include "cli/program.h"
#include "core/chat/anthropic_sse.h"
#include "support/loopback_server.h"
#include "support/python.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace tessaron::cli {
namespace binary_test {

using test::Outcome;

Outcome run(const std::string& program, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}) {
  return test::run_program(program, std::move(args), std::move(env));
}

Outcome tessaron(std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  return run(TESSARON_BINARY, std::move(args), std::move(env));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Program, Goldens) {
  const test::Golden cases[] = {
      {"no argument", {}, 2, "", nullptr, "Respond with pong (connectivity check)"},
      {"help flag", {"--help"}, 0, nullptr, "Tessaron CLI \u2014 AI agent runtime", ""},
      {"help command", {"help"}, 0, nullptr, "Enter stdio mode (JSON Lines over stdin/stdout)", ""},
      {"short version flag", {"-V"}, 0, "tessaron 0.2.1\n", nullptr, ""},
      {"version flag", {"--version"}, 0, "tessaron 0.2.1\n", nullptr, ""},
      {"version command", {"version"}, 0, "0.2.1\n", nullptr, ""},
      {"ping command", {"ping"}, 0, "pong\n", nullptr, ""},
      {"version flag below the root", {"version", "-V"}, 2, "", nullptr, "error: "},
      {"unknown command", {"nope"}, 2, "", nullptr, "error: "},
      {"invalid UTF-8 command", {"\xff"}, 2, "", nullptr, "invalid UTF-8"},
      {"invalid UTF-8 extra argument", {"ping", "\xff"}, 2, "", nullptr, "invalid UTF-8"},
  };
  for (const test::Golden& c : cases) {
    const Outcome r = tessaron({c.args.begin(), c.args.end()});
    test::expect_golden(c, r.status, r.out, r.err);
  }
}

TEST(Program, OneShotCommandsLogNothing) {
  const Outcome r = tessaron({"ping"}, {{"TESSARON_LOG", "trace"}});
  EXPECT_EQ(r.out, "pong\n");
  EXPECT_EQ(r.err, "");
}

// A terminal user learns what happened to their own files: a copy of the
// configuration's old text that is set aside is named on standard error,
// while the answer stays on standard output.
TEST(Program, OneShotCommandsShowWarningsAboutTheUsersFiles) {
  test::TempDir dir("oneshot-warn");
  const std::filesystem::path config = dir / ".tessaron" / "config.toml";
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "language = \"mine\"\n";
  // A copy without the record of a save: not provably the file's.
  std::ofstream(config.string() + ".before-save") << "language = \"copy\"\n";
  const Outcome r =
      tessaron({"config", "get-default"}, {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"model\"")) << r.out;
  EXPECT_TRUE(contains(r.err,
                       " WARN the copy left by an interrupted save is not of the file's "
                       "current text: the file is kept and the copy set aside"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "copy=" + config.string() + ".before-save.set-aside-")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(config.string() + ".before-save"));
  // Nothing else of the log.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A name that fits its folder is stored, however little room is left for
// the names made from it: a configuration named with 250 bytes, and one of
// 240 bytes whose odd copy (its own name 252 bytes) is set aside under a
// name cut to fit. A session's files are all named from its id: an id is
// stored when every one of them fits (239 characters, its summary's name
// 255 bytes; its temporaries are named to fit), and refused whole, naming
// the limit, when one would not (240 characters: its log's name would fit,
// its summary's not).
TEST(Program, NamesThatFitAreStoredWhateverTheNamesMadeFromThem) {
  namespace fs = std::filesystem;
  test::TempDir dir("long-names");
  const std::vector<std::pair<std::string, std::string>> env = {{"HOME", dir.path().string()},
                                                                {"NO_COLOR", "1"}};
  test::write_file(dir / "message.json", R"({"role":"user","content":"kept"})");
  const std::string sessions = (dir / "sessions").string();
  for (const std::size_t length : {std::size_t{239}, std::size_t{240}}) {
    SCOPED_TRACE(length);
    const std::string id(length, 's');
    const bool fits = length == 239;
    const Outcome appended = tessaron({"session", "append", id, "--file",
                                       (dir / "message.json").string(), "--sessions-dir", sessions},
                                      env);
    const Outcome loaded = tessaron({"session", "load", id, "--sessions-dir", sessions}, env);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    if (fits) {
      EXPECT_EQ(appended.status, 0) << appended.err;
      EXPECT_TRUE(contains(loaded.out, "\"kept\"")) << loaded.out;
    } else {
      EXPECT_NE(appended.status, 0);
      EXPECT_TRUE(contains(appended.err, "a session id may have at most 239 characters"))
          << appended.err;
      EXPECT_FALSE(contains(loaded.out, "\"kept\"")) << loaded.out;
      EXPECT_FALSE(fs::exists(dir / "sessions" / (id + ".jsonl")));
    }
  }

  const fs::path config = dir / std::string(250, 'c');
  const Outcome made = tessaron({"config", "load", "--config-path", config.string()}, env);
  EXPECT_EQ(made.status, 0) << made.err;
  const Outcome set = tessaron({"config", "set-default", "--provider", "p", "--model", "m",
                                "--config-path", config.string()},
                               env);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(contains(test::read_file(config), "provider = \"p\"")) << test::read_file(config);

  const fs::path odd = dir / std::string(240, 'o');
  test::write_file(odd, "language = \"mine\"\n");
  test::write_file(odd.string() + ".before-save", "language = \"copy\"\n");
  const Outcome warned = tessaron({"config", "load", "--config-path", odd.string()}, env);
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_TRUE(contains(warned.out, "\"mine\"")) << warned.out;
  EXPECT_TRUE(contains(warned.err, " WARN the copy left by an interrupted save")) << warned.err;
  EXPECT_FALSE(fs::exists(odd.string() + ".before-save"));
  std::size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (contains(name, ".set-aside-")) {
      ++set_aside;
      EXPECT_EQ(test::read_file(entry.path()), "language = \"copy\"\n");
    }
  }
  EXPECT_EQ(set_aside, 1u);
}

using Env = std::vector<std::pair<std::string, std::string>>;
// Runs bash with `args`, `env` added to the environment.
using BashRunner = std::function<Outcome(const std::vector<std::string>& args, const Env& env)>;

Outcome plain_bash(const std::vector<std::string>& args, const Env& env) {
  return run("bash", args, env);
}

// What stands at /dev/null in the namespace bash_with_dev runs in.
enum class AtDevNull {
  kNothing,     // as minimal sandboxes have it
  kFifo,        // a FIFO: an open for reading waits for a writer
  kLinkToFifo,  // a symbolic link to a FIFO outside /dev
  kDevice,      // the null device, bound from the real /dev (a scenario may swap it)
};

// Runs bash in a mount namespace whose /dev holds only zero, random and
// urandom, and `at` at null; the error says why such a namespace cannot be
// made here. Everything the child needs is made before the fork: the test
// program has threads.
base::Result<Outcome, std::string> bash_with_dev(const std::vector<std::string>& args,
                                                 const Env& env,
                                                 const std::filesystem::path& scratch,
                                                 AtDevNull at) {
  namespace fs = std::filesystem;
  fs::create_directories(scratch / "dev");
  std::vector<const char*> devices = {"zero", "random", "urandom"};
  if (at == AtDevNull::kDevice) devices.push_back("null");
  std::vector<std::string> device_points;
  for (const char* device : devices) {
    device_points.push_back((scratch / "dev" / device).string());
    test::write_file(device_points.back(), "");
  }
  const fs::path null_point = scratch / "dev" / "null";
  const fs::path fifo = scratch / "fifo";
  if (at == AtDevNull::kFifo || at == AtDevNull::kLinkToFifo) {
    const fs::path made = at == AtDevNull::kFifo ? null_point : fifo;
    if (::mkfifo(made.c_str(), 0666) != 0)
      return base::Err("mkfifo: " + std::string(std::strerror(errno)));
    if (at == AtDevNull::kLinkToFifo) fs::create_symlink(fifo, null_point);
  }
  const bool want_fifo = at == AtDevNull::kFifo || at == AtDevNull::kLinkToFifo;
  const std::string dev_point = (scratch / "dev").string();
  std::vector<std::string> argv_text = {"bash"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) {
      env_text.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const uid_t uid = ::geteuid();
  const std::string uid_map = "0 " + std::to_string(uid) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
  const std::string out_path = (scratch / "out").string();
  const std::string err_path = (scratch / "err").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int why[2];
  if (out < 0 || err < 0 || ::pipe2(why, O_CLOEXEC) != 0) return base::Err(std::string("setup"));

  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto fail = [&](const char* step) {
      const int error = errno;
      static_cast<void>(::write(why[1], step, std::strlen(step)));
      static_cast<void>(::write(why[1], ": ", 2));
      const char* text = std::strerror(error);
      static_cast<void>(::write(why[1], text, std::strlen(text)));
      ::_exit(97);
    };
    const auto write_map = [&](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, text.data(), text.size()) < 0) fail(file);
      ::close(fd);
    };
    if (::unshare(uid == 0 ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0) fail("unshare");
    if (uid != 0) {
      write_map("/proc/self/setgroups", "deny");
      write_map("/proc/self/uid_map", uid_map);
      write_map("/proc/self/gid_map", gid_map);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    for (std::size_t i = 0; i < device_points.size(); ++i) {
      const std::string source = std::string("/dev/") + devices[i];
      if (::mount(source.c_str(), device_points[i].c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("bind a device");
      }
    }
    if (::mount(dev_point.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      fail("bind /dev");
    }
    struct stat at_null {};
    const bool there = ::stat("/dev/null", &at_null) == 0;
    if (at == AtDevNull::kNothing && there) fail("/dev/null still there");
    if (want_fifo && !(there && S_ISFIFO(at_null.st_mode))) fail("no FIFO at /dev/null");
    if (at == AtDevNull::kDevice && !(there && S_ISCHR(at_null.st_mode)))
      fail("no device at /dev/null");
    if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) fail("dup2");
    ::execve("/bin/bash", argv.data(), envp.data());
    fail("exec");
  }
  ::close(why[1]);
  ::close(out);
  ::close(err);
  std::string reason;
  char buffer[256];
  for (ssize_t n; (n = ::read(why[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, n);
  ::close(why[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!reason.empty()) return base::Err("no mount namespace with a /dev of its own: " + reason);
  return Outcome{test::read_file(out_path), test::read_file(err_path),
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status)};
}

// A program started with a standard descriptor closed, as a script may
// start it (`tessaron config load 2>&-`), never writes into a file it opens
// under that number: the configuration (with a second name, so that saves
// write it in place, and a copy without its record beside it, whose WARN
// goes to standard error), a session log and the stdio lock file end with
// the bytes the same command leaves with every descriptor open, for every
// command (those `keep` takes), whichever of 0, 1 and 2 is closed, or all
// three. A closed standard output is still output that cannot be written.
void expect_closed_descriptors_write_into_no_file(
    const std::function<bool(const std::vector<std::string>& args)>& keep,
    const BashRunner& run_bash, int workers_at_once) {
  using core::chat::test::anthropic_reply;
  namespace fs = std::filesystem;
  test::LoopbackServer model;
  const std::string url = model.url("");
  test::TempDir root("closed-fd");
  const fs::path files = root / "files";
  fs::create_directories(files);
  const std::string message = R"({"role":"user","content":"again"})";
  test::write_file(files / "message.json", message);
  test::write_file(files / "messages.json", "[" + message + "," + message + "]");
  test::write_file(files / "provider.json",
                   R"({"id":"p2","type":"anthropic","api_key":"k","base_url":"","models":[]})");
  test::write_file(files / "config.json",
                   R"({"providers":[],"defaults":{"provider":"","model":""}})");
  const std::string config_text =
      "[[providers]]\nid = \"p1\"\ntype = \"anthropic\"\napi_key = \"k\"\nbase_url = \"" + url +
      "\"\n\n[[providers.models]]\nname = \"m\"\nenabled = true\ncapabilities = []\n\n"
      "[defaults]\nprovider = \"p1\"\nmodel = \"m\"\n";
  const std::string f = files.string() + "/";
  // A session log of two messages, as the program writes it.
  const Outcome made = tessaron({"session", "append-all", "s1", "--file", f + "messages.json",
                                 "--sessions-dir", (root / "made").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string log_text = test::read_file(root / "made" / "s1.jsonl");
  struct Row {
    std::vector<std::string> args;
    const char* input;  // standard input when open
    // The deletion's pass may stop before the log goes (a later one
    // finishes it): the log is then either gone or whole.
    bool log_may_stay = false;
  };
  const Row rows[] = {
      {{"version"}, ""},
      {{"--version"}, ""},
      {{"help"}, ""},
      {{"ping"}, ""},
      {{"config", "load"}, ""},
      {{"config", "save", "--file", f + "config.json"}, ""},
      {{"config", "path"}, ""},
      {{"config", "get-default"}, ""},
      {{"config", "set-default", "--provider", "p1", "--model", "m"}, ""},
      {{"config", "get-provider", "p1"}, ""},
      {{"config", "add-provider", "--file", f + "provider.json"}, ""},
      {{"config", "edit-provider", "p1", "--api-key", "k2"}, ""},
      {{"config", "remove-provider", "p1"}, ""},
      {{"session", "list"}, ""},
      {{"session", "load", "s1"}, ""},
      {{"session", "exists", "s1"}, ""},
      {{"session", "delete", "s1"}, "", true},
      {{"session", "load-compaction", "s1"}, ""},
      {{"session", "save-compaction", "s1", "--summary", "sum", "--covered-message-count", "1"},
       ""},
      {{"session", "append", "s1", "--file", f + "message.json"}, ""},
      {{"session", "append-all", "s1", "--file", f + "messages.json"}, ""},
      {{"session", "edit-message", "s1", "--index", "0", "--file", f + "message.json"}, ""},
      {{"session", "delete-message", "s1", "--index", "1"}, ""},
      {{"session", "fork", "s1", "--from-index", "1"}, ""},
      {{"skills", "discover"}, ""},
      {{"skills", "get", "nope"}, ""},
      {{"agent", "chat", "--message", "hi", "--session-id", "s1"}, ""},
      {{"agent", "compact", "--session-id", "s1", "--context-window", "1"}, ""},
      {{"stdio"},
       "{\"id\":\"1\",\"method\":\"ping\"}\n{\"id\":\"2\",\"method\":\"config.load\"}\n"},
  };
  struct Closing {
    const char* name;
    const char* redirections;
    int fd;  // -1: all three
  };
  const Closing closings[] = {{"everything open", "", 0},
                              {"input closed", "<&-", 0},
                              {"output closed", ">&-", 1},
                              {"error closed", "2>&-", 2},
                              {"all three closed", "<&- >&- 2>&-", -1}};
  // A record's id and time are new on every write.
  const auto bytes_of = [](const fs::path& path) {
    if (!fs::exists(path)) return std::string("(none)");
    static const std::regex fresh(R"re("(record_id|ts)":"[^"]*")re");
    return std::regex_replace(test::read_file(path), fresh, "\"$1\":\"\"");
  };
  // Each command runs in a folder of its own; a few run at once.
  const auto check = [&](const Row& row, const fs::path& base) {
    const fs::path home = base / "home";
    const fs::path config = home / ".tessaron" / "config.toml";
    const fs::path other = base / "other.toml";
    const fs::path log = home / ".tessaron" / "sessions" / "s1.jsonl";
    const fs::path lock = base / "lock";
    std::string command;
    for (const std::string& arg : row.args) command += " " + arg;
    std::vector<std::string> left;  // with every descriptor open
    std::string open_out, open_status;
    for (const Closing& closing : closings) {
      SCOPED_TRACE("tessaron" + command + " with " + closing.name);
      fs::remove_all(base);
      test::write_file(config, config_text);
      fs::create_hard_link(config, other);
      test::write_file(config.string() + ".before-save", "language = \"copy\"\n");
      test::write_file(log, log_text);
      test::write_file(lock, "");
      // A chat or a compaction takes one reply; one that nobody took
      // stays for the next.
      model.push(anthropic_reply({{.type = "text", .text = "summary"}}));
      // The program's standard output, then its status on a line.
      std::vector<std::string> args = {"-c",
                                       "printf '%s' \"$1\" | \"$0\" \"${@:2}\" " +
                                           std::string(closing.redirections) + "; echo \"$?\"",
                                       TESSARON_BINARY, row.input};
      args.insert(args.end(), row.args.begin(), row.args.end());
      const Outcome r = run_bash(
          args,
          {{"HOME", home.string()}, {"TESSARON_LOCK_FILE", lock.string()}, {"NO_COLOR", "1"}});
      const std::size_t last = r.out.rfind('\n', r.out.size() - 2);
      const std::string out = last == std::string::npos ? "" : r.out.substr(0, last + 1);
      const std::string status = r.out.substr(last == std::string::npos ? 0 : last + 1);
      std::vector<std::string> now = {bytes_of(config), bytes_of(other), bytes_of(log),
                                      bytes_of(lock)};
      if (row.log_may_stay) {
        EXPECT_TRUE(now[2] == "(none)" || now[2] == bytes_of(root / "made" / "s1.jsonl")) << now[2];
        now[2] = "(gone, or whole)";
      }
      if (closing.redirections[0] == '\0') {
        left = now;
        open_out = out;
        open_status = status;
        continue;
      }
      EXPECT_EQ(now, left);
      // (What a command prints may hold the time: only whether it printed
      // is compared.)
      if (closing.fd == 0) {
        // Nothing is read from standard input but by `stdio`, which ends
        // at once.
        if (row.args[0] != "stdio") {
          EXPECT_EQ(out.empty(), open_out.empty());
        }
        EXPECT_EQ(status, row.args[0] == "stdio" ? "0\n" : open_status);
      } else if (closing.fd == 1) {
        EXPECT_EQ(out, "");
        if (!open_out.empty() && row.args[0] != "stdio") {
          EXPECT_EQ(status, "1\n");
          EXPECT_TRUE(contains(r.err, "error: cannot write output: Bad file descriptor\n"))
              << r.err;
        }
      } else if (closing.fd == 2) {
        EXPECT_EQ(out.empty(), open_out.empty());
        EXPECT_EQ(status, open_status);
        EXPECT_EQ(r.err, "");
      }
    }
  };
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  for (int n = 0; n < workers_at_once; ++n) {
    workers.emplace_back([&, n] {
      for (std::size_t at = next++; at < std::size(rows); at = next++) {
        if (keep(rows[at].args)) check(rows[at], root / ("run-" + std::to_string(n)));
      }
    });
  }
}

TEST(Program, ACommandStartedWithAStandardDescriptorClosedWritesIntoNoFile) {
  expect_closed_descriptors_write_into_no_file([](const auto&) { return true; }, &plain_bash, 3);
}

// The same where /dev/null cannot be opened, for the commands that write
// the configuration, read it with its copy's WARN, or run a chat.
TEST(Program, ACommandStartedWithADescriptorClosedWritesIntoNoFileWithoutDevNull) {
  test::TempDir scratch("no-dev-null");
  auto probe = bash_with_dev({"-c", "true"}, {}, scratch / "probe", AtDevNull::kNothing);
  if (!probe) GTEST_SKIP() << probe.error();
  ASSERT_EQ(probe->status, 0) << probe->err;
  std::atomic<int> runs{0};
  expect_closed_descriptors_write_into_no_file(
      [](const std::vector<std::string>& args) {
        const std::string command = args[0] + (args.size() > 1 ? " " + args[1] : "");
        return command == "config load" || command == "config set-default" ||
               command == "config get-default" || command == "agent chat" ||
               command == "session append" || command == "stdio";
      },
      [&](const std::vector<std::string>& args, const Env& env) {
        auto ran = bash_with_dev(args, env, scratch / ("run-" + std::to_string(runs++)),
                                 AtDevNull::kNothing);
        EXPECT_TRUE(ran) << ran.error();
        return ran ? *ran : Outcome{};
      },
      2);
}

// Where /dev/null is missing, every child whose input or output leads
// nowhere still runs: run_process in both modes, grep, and the Python
// runtime's preparation (its probes and its uv).
TEST(Program, ChildrenRunWithoutDevNull) {
  test::TempDir scratch("no-dev-null-children");
  const std::filesystem::path work = scratch / "work";
  std::filesystem::create_directories(work);
  auto ran = bash_with_dev({"-c", "exec \"$@\"", "bash", test::kPython, TESSARON_STDIO_CLIENT,
                            TESSARON_BINARY, "children_without_dev_null", work.string()},
                           {}, scratch / "namespace", AtDevNull::kNothing);
  if (!ran) GTEST_SKIP() << ran.error();
  EXPECT_EQ(ran->status, 0) << ran->out << ran->err;
}

// A FIFO at /dev/null, or a link to one, from the start or swapped in for
// the device while the server runs, is never waited on: the server answers
// ping, run_process gets its children's input at its end (in both modes),
// and request.cancel reaches a run.
TEST(Program, AFifoAtDevNullHangsNothing) {
  struct Row {
    const char* name;
    AtDevNull at;
  };
  const Row rows[] = {{"a FIFO", AtDevNull::kFifo},
                      {"a link to a FIFO", AtDevNull::kLinkToFifo},
                      {"a FIFO swapped in after the start", AtDevNull::kDevice}};
  test::TempDir scratch("fifo-dev-null");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path root = scratch / row.name;
    const std::filesystem::path work = root / "work";
    std::filesystem::create_directories(work);
    auto ran = bash_with_dev({"-c", "exec \"$@\"", "bash", test::kPython, TESSARON_STDIO_CLIENT,
                              TESSARON_BINARY, "fifo_at_dev_null", work.string()},
                             {{"SWAP_DEV_NULL", row.at == AtDevNull::kDevice ? "1" : ""}},
                             root / "namespace", row.at);
    if (!ran) GTEST_SKIP() << ran.error();
    EXPECT_EQ(ran->status, 0) << ran->out << ran->err;
  }
}

// A terminal `session delete` ends its deletion's pass before it exits:
// the log and the image folder (a large one, whose removal outlasts the
// answer) are gone, the tombstone purged, and no temporary of its writes
// is left in the user's folder.
TEST(Program, ASessionDeleteFromTheTerminalEndsItsPassBeforeItExits) {
  namespace fs = std::filesystem;
  test::TempDir root("terminal-delete");
  const fs::path sessions = root / "sessions";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", root.path().string()}, {"TESSARON_IMAGES_DIR", (root / "images").string()}};
  test::write_file(root / "messages.json", R"([{"role":"user","content":"m0"}])");
  for (int i = 0; i < 8; ++i) {
    const std::string id = "s" + std::to_string(i);
    SCOPED_TRACE(id);
    const Outcome made =
        tessaron({"session", "append-all", id, "--file", (root / "messages.json").string(),
                  "--sessions-dir", sessions.string()},
                 env);
    ASSERT_EQ(made.status, 0) << made.err;
    for (int n = 0; n < 1500; ++n) {
      test::write_file(root / "images" / id / (std::to_string(n) + ".png"), "png");
    }
    const Outcome deleted =
        tessaron({"session", "delete", id, "--sessions-dir", sessions.string()}, env);
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_FALSE(fs::exists(sessions / (id + ".jsonl")));
    EXPECT_FALSE(fs::exists(root / "images" / id));
  }
  int tombstones = 0;
  for (const auto& entry : fs::directory_iterator(sessions / ".delete-tombstones")) {
    const std::string name = entry.path().filename().native();
    EXPECT_TRUE(name.ends_with(".json")) << name;
    EXPECT_TRUE(contains(test::read_file(entry.path()), R"("state": "purged")")) << name;
    ++tombstones;
  }
  EXPECT_EQ(tombstones, 8);
}

TEST(Program, ClosedOutputIsAnErrorNotASignal) {
  // The reader is gone before the program starts.
  const Outcome closed =
      run(test::kPython, {"-c",
                          "import os, subprocess, sys\n"
                          "r, w = os.pipe(); os.close(r)\n"
                          "p = subprocess.run([sys.argv[1], 'version'], stdout=w, "
                          "stderr=subprocess.PIPE)\n"
                          "sys.stdout.write('%d\\n' % p.returncode)\n"
                          "sys.stdout.write(p.stderr.decode())\n",
                          TESSARON_BINARY});
  EXPECT_EQ(closed.out, "1\nerror: cannot write output: Broken pipe\n");
  // The reader may or may not be gone by the time of the write.
  const Outcome piped =
      run("bash", {"-c", "\"$0\" version | head -c0; echo ${PIPESTATUS[0]}", TESSARON_BINARY});
  EXPECT_TRUE(piped.out == "0\n" || piped.out == "1\n") << piped.out << piped.err;
}

// Help and version fail as every command does when standard output is a
// full disk: exit 1 and the reason on standard error.
TEST(Program, FullOutputIsReportedByEveryPrintingCommand) {
  for (const char* args : {"version", "ping", "--version", "-V", "--help", "help", "session --help",
                           "session help exists", "config path"}) {
    SCOPED_TRACE(args);
    const Outcome r = run(
        "bash", {"-c", "\"$0\" " + std::string(args) + " >/dev/full; echo $?", TESSARON_BINARY});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "error: cannot write output: No space left on device\n");
  }
}

// The server whose output is lost (a full disk, a host that closed its
// end of the pipe) says so once on standard error and ends with status 1,
// whether the loss comes while it reads or during its stop.
TEST(Program, StdioEndsWithOneWhenItsOutputIsLost) {
  test::TempDir dir("stdio-output");
  const std::string lines =
      "{\"id\":\"1\",\"method\":\"ping\"}\n{\"id\":\"2\",\"method\":\"session.list\"}\n";
  struct Row {
    const char* name;
    std::string script;
    const char* reason;
  };
  const Row rows[] = {
      {"a full disk", "printf '%s' \"$1\" | \"$0\" stdio >/dev/full; echo $?",
       "No space left on device"},
      // The reader is gone before the server starts.
      {"a closed pipe",
       "python3 -c 'import os, subprocess, sys\n"
       "r, w = os.pipe(); os.close(r)\n"
       "p = subprocess.run([sys.argv[1], \"stdio\"], input=sys.argv[2].encode(), stdout=w)\n"
       "print(p.returncode)' \"$0\" \"$1\"",
       "Broken pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run("bash", {"-c", row.script, TESSARON_BINARY, lines},
                          {{"HOME", dir.path().string()},
                           {"TESSARON_LOCK_FILE", (dir / "lock").string()},
                           {"NO_COLOR", "1"}});
    EXPECT_EQ(r.out, "1\n") << r.err;
    const std::string logged =
        std::string("stdio server failed while writing output: ") + row.reason;
    std::size_t times = 0;
    for (std::size_t at = r.err.find(logged); at != std::string::npos;
         at = r.err.find(logged, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u) << r.err;
  }
}

// After "--" every argument is a value, so a session id that begins with a
// hyphen (a host may make one) is reachable from the command line.
TEST(Program, ArgumentsAfterTheEndOfOptionsAreValues) {
  test::TempDir dir("end-of-options");
  const std::string sessions = (dir / "sessions").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {{"session", "exists", "--sessions-dir", sessions, "--", "-abc"}, 0, "false\n"},
      {{"session", "exists", "--sessions-dir", sessions, "--", "--help"}, 0, "false\n"},
      {{"session", "exists", "--sessions-dir", sessions, "--", "-"}, 0, "false\n"},
      {{"session", "exists", "--sessions-dir", sessions, "-abc"}, 2, ""},
      {{"session", "exists", "--sessions-dir", sessions, "-5"}, 2, ""},
      {{"skills", "get", "--", "-x"}, 1, ""},  // looked up, and not found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = tessaron(c.args, {{"HOME", dir.path().c_str()}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 2) {
      EXPECT_TRUE(contains(r.err, "error: ")) << r.err;
    }
  }
}

TEST(Program, StdioScenarios) {
  for (const char* scenario : {"pipelined", "lines", "invalid_utf8", "eof_idle", "eof_running",
                               "descriptors", "log_filter", "lock", "config_refused",
                               "stop_during_round", "sigchld_ignored", "file_size_limit"}) {
    test::TempDir dir("stdio");
    const Outcome r =
        run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, scenario, dir.path().string()});
    EXPECT_EQ(r.status, 0) << scenario << "\n" << r.out << r.err;
  }
}

// A program, a PATH entry and a file tool's path on a mount that never
// answers (a FUSE mount the client never serves): each call is answered at
// its time-out or its cancel, ping meanwhile, and the end of input or a
// SIGTERM ends the server within its grace while a read is still stuck.
TEST(Program, AMountThatNeverAnswersHoldsNoCallNorTheStop) {
  test::TempDir dir("stdio");
  const Outcome r = run(
      test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "dead_mount", dir.path().string()});
  if (contains(r.out, "SKIPPED: ")) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A host that reads its answers slowly once its input is closed gets every
// line, past the stop's bound, and status 0; one that stops reading with
// lines queued has the process end at the bound with status 1.
TEST(Program, AHostThatReadsSlowlyGetsEveryLine) {
  test::TempDir dir("stdio");
  const Outcome r = run(test::kPython,
                        {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "slow_host", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Program, AgentStartWithAToolTheHostRuns) {
  using core::chat::test::anthropic_reply;
  test::LoopbackServer model;
  model.push(anthropic_reply(
      {{.type = "tool_use", .text = "{\"q\":\"x\"}", .id = "toolu_1", .name = "host_lookup"}},
      "tool_use"));
  model.push(anthropic_reply({{.type = "text", .text = "done"}}));
  test::TempDir dir("stdio");
  const Outcome r = run(
      test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "client_tool", dir.path().string()},
      {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The host's answer went back to the model as the tool's result.
  EXPECT_NE(requests[1].body.find("found it"), std::string::npos) << requests[1].body;
}

// Two servers share one home: one deletes a session whose chat runs in the
// other, abandoning its scratch folder, while the chat's tool call waits.
// The chat's late write into that folder is refused, and the folder stays
// gone; its write elsewhere lands. The id used again, once the deletion's
// record is gone, is another session, whose write there lands.
TEST(Program, ADeletionByAnotherServerKeepsTheChatFromMakingItsScratchFolderAgain) {
  using core::chat::test::anthropic_reply;
  test::TempDir dir("stdio-scratch");
  const std::string work = dir.path().string();
  test::LoopbackServer model;
  auto call = [](const char* id, const char* name, const nlohmann::json& input) {
    return anthropic_reply({{.type = "tool_use", .text = input.dump(), .id = id, .name = name}},
                           "tool_use");
  };
  model.push(call("toolu_1", "run_process",
                  {{"mode", "direct"},
                   {"program", "sh"},
                   {"args",
                    {"-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done",
                     work + "/started", work + "/go"}}}));
  model.push(call("toolu_2", "write", {{"file_path", "late/out.txt"}, {"content", "late"}}));
  model.push(
      call("toolu_3", "write", {{"file_path", work + "/ws/kept/out.txt"}, {"content", "kept"}}));
  model.push(anthropic_reply({{.type = "text", .text = "done"}}));
  // The id used again, once the deletion's record is gone.
  model.push(call("toolu_4", "write", {{"file_path", "again/notes.txt"}, {"content", "again"}}));
  model.push(anthropic_reply({{.type = "text", .text = "done again"}}));
  const Outcome r =
      run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "scratch_two_servers", work},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(model.requests().size(), 6u);
}

// Writes through links that lie deeper than PATH_MAX below the workspace,
// and writes, edits, reads and searches through a link flipped between the
// workspace and ~/.ssh while they run (the call's cwd absolute, and
// relative to the server's own folder): each is judged where it leads and
// acts only there.
class ActsOnlyWhereJudged : public testing::TestWithParam<const char*> {};

TEST_P(ActsOnlyWhereJudged, ThroughTheProgram) {
  test::TempDir dir("stdio-judged");
  const Outcome r =
      run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, GetParam(), dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ActsOnlyWhereJudged,
                         testing::Values("deep_links", "flipped_link_absolute",
                                         "flipped_link_relative"));

// A file a write makes below 17 folders of 250-byte names is reached by
// edit, read, ls, glob and grep; a read through a link down there is
// judged where the link leads.
TEST(Program, EveryFileToolReachesAFilePastPathMax) {
  test::TempDir dir("stdio-deep");
  const Outcome r = run(test::kPython,
                        {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "deep_file", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A server whose /proc is a tmpfs holding look-alike links to a folder
// inside the workspace, in a mount namespace of its own: writes through
// links into ~/.ssh and out of the workspace are judged where they really
// lead, and nothing is written there.
TEST(Program, AWriteIsJudgedWhereItLeadsWhenProcIsNotTheKernels) {
  const Outcome probe = run("unshare", {"-Urm", "sh", "-c", "mount -t tmpfs tmpfs /proc"});
  if (probe.status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here: " << probe.err;
  }
  test::TempDir dir("stdio-proc");
  const Outcome r = run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "proc_not_procfs",
                                        dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Two servers share one home; chats of the first are held past the
// deletion record's life while the second deletes their sessions. A chat
// that stores nothing and one whose session had no log neither make their
// scratch folder again nor store anything under the id; a chat whose
// scratch folder the deletion kept writes into it.
TEST(Program, LateChatsOfADeletedSessionStayDeletedAfterItsRecordIsGone) {
  using core::chat::test::anthropic_reply;
  test::TempDir dir("stdio-late");
  const std::string work = dir.path().string();
  test::LoopbackServer model;
  auto call = [](const char* id, const char* name, const nlohmann::json& input) {
    return anthropic_reply({{.type = "tool_use", .text = input.dump(), .id = id, .name = name}},
                           "tool_use");
  };
  auto held = [&](const char* id, const std::string& session) {
    return call(id, "run_process",
                {{"mode", "direct"},
                 {"program", "sh"},
                 {"args",
                  {"-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done",
                   work + "/started-" + session, work + "/go-" + session}}});
  };
  for (const std::string session : {"pf", "pn"}) {
    model.push(held("toolu_1", session));
    model.push(call("toolu_2", "write", {{"file_path", "after/out.txt"}, {"content", "late"}}));
    model.push(anthropic_reply({{.type = "text", .text = "done"}}));
  }
  model.push(held("toolu_1", "pk"));
  model.push(call("toolu_2", "write", {{"file_path", "late/out.txt"}, {"content", "late"}}));
  model.push(call("toolu_3", "write", {{"file_path", "direct.txt"}, {"content", "direct"}}));
  model.push(anthropic_reply({{.type = "text", .text = "done"}}));
  const Outcome r =
      run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "late_chats_two_servers", work},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(model.requests().size(), 10u);
}

// A session is deleted with its scratch folder while "uv venv" prepares a
// Python environment there; uv makes the folder again by its path: the
// preparation fails and reports nothing ready in the new folder.
TEST(Program, ADeletionDuringUvVenvLeavesNoEnvironmentReady) {
  test::TempDir dir("stdio-uv");
  const Outcome r = run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY,
                                        "deletion_during_uv_venv", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The model's reply that runs the client's child script (a child that
// starts a grandchild and writes both ids to chat.pids) through run_process.
test::Reply run_child_script_reply() {
  return core::chat::test::anthropic_reply({{.type = "tool_use",
                                             .text = R"({"mode":"direct","program":"sh",)"
                                                     R"("args":["child.sh","chat.pids"]})",
                                             .id = "toolu_1",
                                             .name = "run_process"}},
                                           "tool_use");
}

// Input ends while a tool.execute and a chat's built-in run_process each run
// a child with a grandchild: the stop ends them all before the exit.
TEST(Program, NoChildOutlivesTheStop) {
  test::LoopbackServer model;
  model.push(run_child_script_reply());
  test::TempDir dir("stdio");
  const Outcome r =
      run(test::kPython,
          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "children_at_stop", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Input ends while the chat's third tool call waits on the host: the
// session keeps the prompt and the two rounds that completed.
TEST(Program, TheStopKeepsTheCompletedRounds) {
  using core::chat::test::anthropic_reply;
  test::LoopbackServer model;
  // Each call asks another thing: a call repeated three times would end the
  // run before the third waits.
  for (const std::string n : {"1", "2", "3"}) {
    model.push(anthropic_reply({{.type = "tool_use",
                                 .text = "{\"q\":\"" + n + "\"}",
                                 .id = "toolu_" + n,
                                 .name = "host_lookup"}},
                               "tool_use"));
  }
  test::TempDir dir("stdio");
  const Outcome r =
      run(test::kPython,
          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "stop_keeps_rounds", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(model.requests().size(), 3u);
}

// A model endpoint that answers 200 with a page (a login portal, a wrong
// base URL) fails the chat with an error naming the page, for every
// client, and the session keeps the user's message and no empty reply.
TEST(Program, AChatAnsweredWithAPageFailsAndStoresNoReply) {
  for (const char* type : {"anthropic", "openai-compatible", "google"}) {
    SCOPED_TRACE(type);
    test::LoopbackServer model;
    model.push({.headers = {{"Content-Type", "text/html"}},
                .pieces = {"<html><body>Sign in</body></html>"}});
    test::TempDir dir("page");
    const std::string sessions = (dir / "sessions").string();
    const Outcome r =
        tessaron({"agent", "chat", "--message", "hi", "--provider-type", type, "--api-key", "k",
                  "--model", "m", "--base-url", model.url(""), "--sessions-dir", sessions},
                 {{"HOME", dir.path().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "message_complete")) << r.out;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(contains(last, "\"event\":\"error\"")) << r.out;
    EXPECT_TRUE(contains(last,
                         "HTTP 200 with content type text/html, not an event stream: "
                         "<html><body>Sign in</body></html>"))
        << last;
    EXPECT_EQ(model.requests().size(), 1u) << "not retried";
    std::string records;
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
      if (entry.path().extension() == ".jsonl") records += test::read_file(entry.path());
    }
    EXPECT_TRUE(contains(records, "\"role\":\"user\"")) << records;
    EXPECT_FALSE(contains(records, "\"role\":\"assistant\"")) << records;
  }
}

// An interrupt, termination or hang-up signal ends every child the program
// started (with its grandchildren) and then the program, by that signal:
// for the server during a tool.execute (a SIGTERM after its orderly stop),
// and for a one-shot chat while the model's run_process runs. The client
// checks each descendant gone through its pidfd.
TEST(Program, ASignalEndsTheChildrenAndThenTheProgram) {
  struct Case {
    const char* scenario;
    const char* signal;
  };
  const Case cases[] = {
      {"signal_during_tool", "TERM"}, {"signal_during_tool", "INT"},  {"signal_during_tool", "HUP"},
      {"signal_during_chat", "INT"},  {"signal_during_chat", "TERM"}, {"signal_during_chat", "HUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " SIG" + c.signal);
    test::LoopbackServer model;
    model.push(run_child_script_reply());
    test::TempDir dir("signal");
    const Outcome r = run(test::kPython,
                          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, c.scenario, dir.path().string()},
                          {{"TESSARON_MODEL_URL", model.url("")}, {"SIGNAL_NAME", c.signal}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// No libcrypto that loads: the requests that need it fail with an error
// naming it; the server answers every other request and ends cleanly.
TEST(Program, StdioWithABrokenLibcrypto) {
  test::LoopbackServer model;
  test::TempDir dir("stdio");
  const Outcome r =
      run(test::kPython,
          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "broken_libcrypto", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(model.requests().empty());
}

// AddressSanitizer reserves its shadow memory up front: its server cannot
// run under RLIMIT_AS and is bounded by its resident size instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct StdioScenario {
  const char* name;      // what it sends the server
  const char* scenario;  // the client's name for it
};

// Each scenario in a directory of its own: the client checks every answer,
// and the server ends cleanly.
void expect_clean_ends(std::initializer_list<StdioScenario> scenarios) {
  for (const StdioScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    test::TempDir dir("stdio");
    const Outcome r = run(test::kPython,
                          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, s.scenario, dir.path().string()},
                          {{"TESSARON_STDIO_SANITIZED", kSanitized ? "1" : "0"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// What the server reads and did not write, and what a model asks for, never
// hangs it or takes its memory: every request is answered within a minute,
// under a memory bound (RLIMIT_AS, or a resident-size limit for a sanitized
// build), and the server ends cleanly.
TEST(Program, NothingFromOutsideHangsOrExhaustsTheServer) {
  expect_clean_ends({
      {"a venv's pyvenv.cfg or a stored image that is no regular file", "outside_files"},
      {"a page that never ends, asked for 10^13 bytes", "web_fetch_endless"},
  });
}

// What memory cannot hold, under RLIMIT_AS: each request is answered (with
// -3 "internal error: std::bad_alloc" when it must), the next one too, and
// the server ends cleanly and releases its lock.
TEST(Program, WhatMemoryCannotHoldDoesNotWedgeTheServer) {
  if (auto why = test::allocation_failure_ends_the_process()) {
    GTEST_SKIP() << *why
                 << "; the line reader's, the writer's and the server's own tests "
                    "inject the failure through their seams";
  }
  expect_clean_ends({
      {"a 300 MiB request line, the bound at its size plus 768 MiB", "huge_line"},
      {"session.load of a 100 MiB message, the bound at 3.5 and 5.5 times it", "huge_answer"},
  });
}

TEST(Program, LockFailuresAtStart) {
  test::TempDir dir("stdio-lock");
  const Outcome empty = tessaron({"stdio"}, {{"TESSARON_LOCK_FILE", ""}});
  EXPECT_EQ(empty.status, 42);
  EXPECT_TRUE(contains(empty.err,
                       "TESSARON_STARTUP_ERROR {\"details\":{\"lock_path\":\"\"},\"kind\":"
                       "\"lock_file_create_failed\",\"message\":\"cannot create lock file : "))
      << empty.err;
  const Outcome home =
      tessaron({"stdio"}, {{"TESSARON_LOCK_FILE", "\xff"}, {"HOME", dir.path().string()}});
  EXPECT_EQ(home.status, 0) << "an unusable variable falls back to the home: " << home.err;
  EXPECT_TRUE(std::filesystem::exists(dir / ".tessaron" / "tessaron.lock"));
}

}  // namespace binary_test
}  // namespace tessaron::cli
