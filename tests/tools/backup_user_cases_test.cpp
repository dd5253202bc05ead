// Checkpoints as a user on a shared machine meets them: one row per way
// they once failed such a user, a non-root user or a host. Rows that need an
// ordinary user's view run in a child as one (this process's own user when
// permission bits bind it, else uid/gid 65534); rows that give files to
// another user need CAP_CHOWN. Either kind is skipped, saying
// why, where this machine cannot provide it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "support/as_user.h"
#include "support/privileges.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/backup/backup_handler.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/backup_sessions.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/run_checkpoint.h"

namespace tessaron::tools::backup {
namespace backup_user_cases_test {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::write_file;
using nlohmann::json;

// What a row found wrong, as text: gtest's macros do not report from the
// child that runs a row as an ordinary user.
class Findings {
 public:
  void expect(bool held, const std::string& what) {
    if (!held) out_ << what << "\n";
  }
  template <class A, class B>
  void expect_eq(const A& actual, const B& expected, const std::string& what) {
    if (!(actual == expected)) {
      out_ << what << ": got " << ::testing::PrintToString(actual) << ", want "
           << ::testing::PrintToString(expected) << "\n";
    }
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// A row's folder: `root` (reachable by uid 65534), HOME at root/home, the
// workspace at root/ws.
struct World {
  fs::path root;
  fs::path home() const { return root / "home"; }
  fs::path ws() const { return root / "ws"; }
  fs::path checkpoints() const { return home() / ".tessaron" / "checkpoints"; }
};

struct Mode {
  mode_t bits = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Mode& m) {
    return out << std::oct << m.bits << std::dec << " " << m.uid << ":" << m.gid;
  }
};

Mode mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Mode{07777, 0, 0};
  return Mode{st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::shared_ptr<BackupManager> session(const fs::path& ws, Findings& f,
                                       const std::vector<fs::path>& own = {},
                                       base::FileOps& ops = base::posix_file_ops()) {
  auto created = BackupManager::create_session(ws, own, base::real_clock(), ops);
  f.expect(created.ok(), "create_session: " + (created ? "" : created.error().text));
  return created ? *created : nullptr;
}

// A run of a process tool in the current turn: snapshot, change, commit.
void run(BackupManager& manager, const std::function<void()>& change, Findings& f) {
  auto snapshot = manager.snapshot_workspace();
  f.expect(snapshot && snapshot->has_value(),
           "snapshot: " + (snapshot ? std::string("none") : snapshot.error().text));
  change();
  if (!snapshot || !snapshot->has_value()) return;
  auto committed = manager.commit_snapshot(std::move(**snapshot));
  f.expect(committed.ok(), "commit: " + (committed ? "" : committed.error().text));
}

// Begins turns t1 and t2, makes `change` in a run of t2, calls
// `before_rollback` (where given) and rolls back to t1, which must go
// through. Returns the rollback's answer.
base::Result<RestoreResult, BackupError> roll_back_a_t2_run(
    BackupManager& m, Findings& f, const std::function<void()>& change,
    const std::function<void(BackupManager&)>& before_rollback = {}) {
  (void)m.begin_turn("t1");
  (void)m.begin_turn("t2");
  run(m, change, f);
  if (before_rollback) before_rollback(m);
  auto r = m.restore_to_turn("t1");
  f.expect(r.ok(), "rollback: " + (r ? "" : r.error().text));
  return r;
}

struct RolledBack {
  std::shared_ptr<BackupManager> manager;
  base::Result<RestoreResult, BackupError> answer;
};

// The same in a new session of `ws` that keeps out `own`; nothing where no
// session could be made.
std::optional<RolledBack> roll_back_a_t2_run(
    const fs::path& ws, Findings& f, const std::function<void()>& change,
    const std::function<void(BackupManager&)>& before_rollback = {},
    const std::vector<fs::path>& own = {}) {
  auto m = session(ws, f, own);
  if (!m) return std::nullopt;
  auto answer = roll_back_a_t2_run(*m, f, change, before_rollback);
  return RolledBack{std::move(m), std::move(answer)};
}

// Removes the workspace's `secrets` and `pub` in a run of t2 and rolls back
// to t1.
void remove_folders_and_roll_back(const World& w, Findings& f) {
  (void)roll_back_a_t2_run(w.ws(), f, [&] {
    fs::remove_all(w.ws() / "secrets");
    fs::remove_all(w.ws() / "pub");
  });
}

json answer(BackupSessions& sessions, const std::string& method, json params) {
  const base::Response r =
      handle_backup_request(base::Request{"1", method, std::move(params)}, sessions);
  return json::parse(r.to_line());
}

json turn(const World& w, const std::string& id) {
  return {{"turn_id", id}, {"workspace", w.ws().string()}};
}

// Begins turn `id` and writes `text` to the workspace's a.md in a run of it.
void write_a_in_turn(BackupSessions& sessions, const World& w, Findings& f, const std::string& id,
                     const std::string& text) {
  (void)answer(sessions, "backup.begin-turn", turn(w, id));
  run(
      *sessions.ensure_current(w.ws()), [&] { write_file(w.ws() / "a.md", text); }, f);
}

// a.md holds "a0" before t1, "t1" after it and "t2" after t2; then the
// workspace is moved to W.old, as `mv W W.old` does.
void move_aside_after_two_turns(BackupSessionTable& sessions, const World& w, Findings& f) {
  write_file(w.ws() / "a.md", "a0");
  write_a_in_turn(sessions, w, f, "t1", "t1");
  write_a_in_turn(sessions, w, f, "t2", "t2");
  fs::rename(w.ws(), w.root / "ws.old");
}

// a.md holds "a0" before t1 and "t1" after it; t2's run removes the whole
// workspace (`rm -rf "$PWD"`), so its commit fails, yet what it saw
// removed was recorded.
void remove_workspace_in_t2(BackupSessionTable& sessions, const World& w, Findings& f) {
  write_file(w.ws() / "a.md", "a0");
  write_a_in_turn(sessions, w, f, "t1", "t1");
  (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
  BackupManager& m = *sessions.ensure_current(w.ws());
  auto snapshot = m.snapshot_workspace();
  f.expect(snapshot && snapshot->has_value(), "t2's snapshot");
  fs::remove_all(w.ws());
  if (snapshot && snapshot->has_value()) (void)m.commit_snapshot(std::move(**snapshot));
}

json failed(const std::string& message) {
  return {{"error", {{"code", -3}, {"message", message}}}, {"id", "1"}};
}

json ok(json result) { return {{"id", "1"}, {"result", std::move(result)}}; }

// A rollback's answer that undid `undone` by putting the workspace's a.md
// back and removed nothing.
json a_restored(const World& w, const std::string& undone) {
  return ok({{"removed", json::array()},
             {"restored", {(w.ws() / "a.md").string()}},
             {"rolled_back_turns", {undone}}});
}

// `got`, a rollback's answer that put the workspace's a.md back over a
// version holding `replaced`, once that version is found kept where its
// "moved_aside" says; the member is left out, for comparing with the rest.
json a_kept(const json& got, const World& w, const std::string& replaced, Findings& f) {
  json rest = got;
  const json moved = got["result"].value("moved_aside", json::array());
  f.expect_eq(moved.size(), std::size_t{1}, "one version kept: " + got.dump());
  if (moved.size() == 1) {
    f.expect_eq(moved[0]["path"].get<std::string>(), (w.ws() / "a.md").string(), "kept from");
    f.expect_eq(read_file(moved[0]["to"].get<std::string>()), replaced, "what is kept");
  }
  rest["result"].erase("moved_aside");
  return rest;
}

// Fails writes into the checkpoint folder while `full` is set, as a full
// file system does: creating a file or a directory there gives ENOSPC.
class FullCheckpointFolder final : public base::FileOps {
 public:
  explicit FullCheckpointFolder(fs::path folder) : folder_(std::move(folder)) {}
  std::atomic<bool> full{false};

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && refused(path)) return -1;
    return base::FileOps::open(path, flags, mode);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (refused(path)) return -1;
    return base::FileOps::mkdir(path, mode);
  }

 private:
  bool refused(const char* path) {
    if (!full || !std::string_view(path).starts_with(folder_.native())) return false;
    errno = ENOSPC;
    return true;
  }
  fs::path folder_;
};

enum class Who {
  kSelf,     // whoever runs the tests
  kUser,     // an ordinary user (support/privileges.h), in a forked child
  kChowner,  // the tests' own user, able to give files away (CAP_CHOWN)
};

struct Case {
  const char* name;
  Who who;
  std::function<void(const World&, Findings&)> body;
};

const Case kCases[] = {
    // A turn deletes a private folder and a public one of another user; the
    // rollback gives both back their mode, owner and group.
    {"deleted folders come back with their mode and owner", Who::kChowner,
     [](const World& w, Findings& f) {
       constexpr uid_t kOwner = 1000;
       write_file(w.ws() / "secrets" / "keys.json", "{\"key\":1}");
       write_file(w.ws() / "pub" / "p.md", "p");
       for (const char* path : {"secrets", "secrets/keys.json", "pub", "pub/p.md"}) {
         f.expect(::chown((w.ws() / path).c_str(), kOwner, kOwner) == 0, "chown");
       }
       ::chmod((w.ws() / "secrets").c_str(), 0700);
       ::chmod((w.ws() / "secrets" / "keys.json").c_str(), 0644);
       ::chmod((w.ws() / "pub").c_str(), 0755);
       remove_folders_and_roll_back(w, f);
       f.expect_eq(mode_of(w.ws() / "secrets"), (Mode{0700, kOwner, kOwner}), "secrets/");
       f.expect_eq(mode_of(w.ws() / "secrets" / "keys.json"), (Mode{0644, kOwner, kOwner}),
                   "keys.json");
       f.expect_eq(read_file(w.ws() / "secrets" / "keys.json"), std::string("{\"key\":1}"),
                   "keys.json content");
       f.expect_eq(mode_of(w.ws() / "pub"), (Mode{0755, kOwner, kOwner}), "pub/");
     }},
    {"as an ordinary user a deleted private folder comes back private", Who::kUser,
     [](const World& w, Findings& f) {
       write_file(w.ws() / "secrets" / "deep" / "keys.json", "k");
       write_file(w.ws() / "pub" / "p.md", "p");
       ::chmod((w.ws() / "secrets" / "deep").c_str(), 0750);
       ::chmod((w.ws() / "secrets").c_str(), 0700);
       ::chmod((w.ws() / "pub").c_str(), 0755);
       remove_folders_and_roll_back(w, f);
       f.expect_eq(mode_of(w.ws() / "secrets").bits, mode_t{0700}, "secrets/");
       f.expect_eq(mode_of(w.ws() / "secrets" / "deep").bits, mode_t{0750}, "secrets/deep/");
       f.expect_eq(mode_of(w.ws() / "pub").bits, mode_t{0755}, "pub/");
       f.expect_eq(mode_of(w.ws() / "pub").uid, ::geteuid(), "pub/ owner");
       f.expect_eq(read_file(w.ws() / "secrets" / "deep" / "keys.json"), std::string("k"),
                   "keys.json");
     }},
    // W/secrets is 0700 (uid 1000) with keys.json (0644); t2 runs `rm -rf
    // secrets; mkdir secrets; echo new > secrets/keys.json` (umask 022):
    // the folder made again gets its record back whole before the secret
    // is back in it.
    {"a secret folder made again ends as recorded", Who::kChowner,
     [](const World& w, Findings& f) {
       constexpr uid_t kOwner = 1000;
       write_file(w.ws() / "secrets" / "keys.json", "secret");
       for (const char* path : {"secrets", "secrets/keys.json"}) {
         f.expect(::chown((w.ws() / path).c_str(), kOwner, kOwner) == 0, "chown");
       }
       ::chmod((w.ws() / "secrets").c_str(), 0700);
       ::chmod((w.ws() / "secrets" / "keys.json").c_str(), 0644);
       if (!roll_back_a_t2_run(w.ws(), f, [&] {
             fs::remove_all(w.ws() / "secrets");
             ::mkdir((w.ws() / "secrets").c_str(), 0755);
             ::chmod((w.ws() / "secrets").c_str(), 0755);
             write_file(w.ws() / "secrets" / "keys.json", "new");
           })) {
         return;
       }
       f.expect_eq(mode_of(w.ws() / "secrets"), (Mode{0700, kOwner, kOwner}), "secrets/");
       f.expect_eq(read_file(w.ws() / "secrets" / "keys.json"), std::string("secret"), "keys.json");
     }},
    // The same as an ordinary user, and a folder that t2 only widened: each
    // ends no wider than recorded. A folder removed in t2 and made 0777 in
    // t3 gets its record back too.
    {"as an ordinary user folders on the way end as recorded", Who::kUser,
     [](const World& w, Findings& f) {
       write_file(w.ws() / "secrets" / "keys.json", "secret");
       write_file(w.ws() / "wide" / "w.md", "w0");
       write_file(w.ws() / "pub" / "p.md", "p0");
       ::chmod((w.ws() / "secrets").c_str(), 0700);
       ::chmod((w.ws() / "wide").c_str(), 0750);
       ::chmod((w.ws() / "pub").c_str(), 0755);
       const auto in_t3 = [&](BackupManager& m) {
         (void)m.begin_turn("t3");
         run(
             m,
             [&] {
               ::mkdir((w.ws() / "pub").c_str(), 0777);
               ::chmod((w.ws() / "pub").c_str(), 0777);
               write_file(w.ws() / "pub" / "p.md", "p3");
             },
             f);
       };
       if (!roll_back_a_t2_run(
               w.ws(), f,
               [&] {
                 fs::remove_all(w.ws() / "secrets");
                 ::mkdir((w.ws() / "secrets").c_str(), 0755);
                 ::chmod((w.ws() / "secrets").c_str(), 0755);
                 write_file(w.ws() / "secrets" / "keys.json", "new");
                 ::chmod((w.ws() / "wide").c_str(), 0777);
                 write_file(w.ws() / "wide" / "w.md", "w2");
                 fs::remove_all(w.ws() / "pub");
               },
               in_t3)) {
         return;
       }
       f.expect_eq(mode_of(w.ws() / "secrets").bits, mode_t{0700}, "secrets/");
       f.expect_eq(mode_of(w.ws() / "wide").bits, mode_t{0750}, "wide/");
       f.expect_eq(mode_of(w.ws() / "pub").bits, mode_t{0755}, "pub/");
       f.expect_eq(read_file(w.ws() / "secrets" / "keys.json"), std::string("secret"), "keys.json");
       f.expect_eq(read_file(w.ws() / "pub" / "p.md"), std::string("p0"), "p.md");
     }},
    // t2 runs `rm x; mkdir x; echo > x/x.md`: the rollback takes the folder
    // out, keeping its file (moved aside), and puts x back.
    {"a folder where a file belongs is taken out, its files kept", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "x", "x0");
       write_file(w.ws() / "x.md", "a0");
       write_file(w.ws() / "y.md", "y0");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t1"));
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       const auto m = sessions.ensure_current(w.ws());
       f.expect(m->save_before_write(w.ws() / "x").ok(), "x saved");
       run(
           *m,
           [&] {
             fs::remove(w.ws() / "x");
             write_file(w.ws() / "x" / "x.md", "made");
             write_file(w.ws() / "y.md", "y2");
           },
           f);
       const json r = answer(sessions, "backup.rollback", turn(w, "t1"));
       // The folder's file, then the version of y.md put back over.
       f.expect_eq(r["result"]["moved_aside"].size(), std::size_t{2}, "moved aside: " + r.dump());
       if (r["result"]["moved_aside"].size() == 2) {
         const json& moved = r["result"]["moved_aside"][0];
         f.expect_eq(moved["path"].get<std::string>(), (w.ws() / "x" / "x.md").string(), "path");
         f.expect_eq(read_file(moved["to"].get<std::string>()), std::string("made"), "its content");
         const json& replaced = r["result"]["moved_aside"][1];
         f.expect_eq(replaced["path"].get<std::string>(), (w.ws() / "y.md").string(), "path");
         f.expect_eq(read_file(replaced["to"].get<std::string>()), std::string("y2"), "y.md kept");
       }
       f.expect_eq(read_file(w.ws() / "x"), std::string("x0"), "x");
       f.expect_eq(read_file(w.ws() / "y.md"), std::string("y0"), "y.md");
     }},
    // W moved aside while a rollback runs (here as the rollback passes over
    // a record in the runtime's own folder): the files land in the moved
    // directory, and the answer names them there.
    {"a workspace moved during a rollback is answered where written", Who::kSelf,
     [](const World& w, Findings& f) {
       const fs::path moved = w.root / "ws.moved";
       write_file(w.ws() / "a.md", "a0");
       fs::create_directories(w.ws() / "imgs");
       // Armed only once the rollback is all that is left to run.
       std::atomic<bool> armed{false};
       std::atomic<bool> once{false};
       backup_test::LogCollector log([&](const base::log::Line& line) {
         if (armed && line.message.find("passed over") != std::string::npos &&
             !once.exchange(true)) {
           fs::rename(w.ws(), moved);
         }
       });
       const auto own_record_in_t3 = [&](BackupManager& m) {
         (void)m.begin_turn("t3");
         fs::create_directories(m.turn_dir("t3") / "originals");
         const Change own{ChangeOp::kCreate, (w.ws() / "imgs" / "x.md").string(), std::nullopt};
         f.expect(append_to_manifest(m.turn_dir("t3"), "t3", ManifestAppend{{own}, {}},
                                     std::chrono::system_clock::now(), 3)
                      .ok(),
                  "t3 recorded");
         armed = true;
       };
       const auto rolled = roll_back_a_t2_run(w.ws(), f, [&] { write_file(w.ws() / "a.md", "a2"); },
                                              own_record_in_t3, {w.ws() / "imgs"});
       if (!rolled) return;
       const auto& r = rolled->answer;
       f.expect(once, "moved during the rollback");
       if (r) f.expect_eq(r->restored, std::vector<fs::path>{moved / "a.md"}, "restored");
       f.expect_eq(read_file(moved / "a.md"), std::string("a0"), "a.md");
     }},
    // A manifest of an older server holds no folder records: a folder made
    // again is no wider than 0700 and than its nearest existing parent.
    {"a folder without a record is no wider than 0700 and its parent", Who::kSelf,
     [](const World& w, Findings& f) {
       write_file(w.ws() / "shared" / "sub" / "f.md", "f0");
       ::chmod((w.ws() / "shared" / "sub").c_str(), 0777);
       bool recorded_read = false;
       const auto without_folder_records = [&](BackupManager& m) {
         auto recorded = read_manifest(m.turn_dir("t2"));
         f.expect(recorded && recorded->directories.size() == 2, "t2 records shared/ and sub/");
         if (!recorded) return;
         recorded_read = true;
         recorded->directories.clear();
         (void)base::write_file_atomically(m.turn_dir("t2") / kManifestFileName,
                                           *write_manifest(*recorded), 0600);
         ::chmod((w.ws() / "shared").c_str(), 0300);  // its owner may write and search only
       };
       if (!roll_back_a_t2_run(
               w.ws(), f, [&] { fs::remove_all(w.ws() / "shared" / "sub"); },
               without_folder_records) ||
           !recorded_read) {
         return;
       }
       f.expect_eq(mode_of(w.ws() / "shared" / "sub").bits, mode_t{0300}, "sub/");
       f.expect_eq(read_file(w.ws() / "shared" / "sub" / "f.md"), std::string("f0"), "f.md");
       ::chmod((w.ws() / "shared").c_str(), 0700);
     }},
    {"a user's file named like a restore temporary stays", Who::kSelf,
     [](const World& w, Findings& f) {
       const fs::path keep = w.ws() / "sub" / "keep.tessaron-restore.99999.0123456789abcdef.tmp";
       write_file(keep, "the user's data");
       write_file(w.ws() / "sub" / "a.md", "a0");
       if (!roll_back_a_t2_run(w.ws(), f, [&] { write_file(w.ws() / "sub" / "a.md", "a2"); })) {
         return;
       }
       f.expect_eq(read_file(w.ws() / "sub" / "a.md"), std::string("a0"), "a.md");
       f.expect_eq(read_file(keep), std::string("the user's data"), "the user's file");
     }},
    // W/notes (a name the walk does not record) and W/dist/index.html (a
    // folder it skips); t2 runs `mv notes notes.md; mv dist release` and
    // makes new.md. Whether a file was born in t2 or only renamed there,
    // its content is kept: moved aside into the session and named in the
    // answer.
    {"a rename into a recorded name keeps the content", Who::kSelf,
     [](const World& w, Findings& f) {
       write_file(w.ws() / "notes", "my notes");
       write_file(w.ws() / "dist" / "index.html", "<html>");
       const auto rolled = roll_back_a_t2_run(w.ws(), f, [&] {
         fs::rename(w.ws() / "notes", w.ws() / "notes.md");
         fs::rename(w.ws() / "dist", w.ws() / "release");
         write_file(w.ws() / "new.md", "new");
       });
       if (!rolled || !rolled->answer) return;
       const auto& r = rolled->answer;
       std::map<std::string, std::string> aside;
       for (const MovedAside& moved : r->moved_aside) {
         f.expect(moved.to.native().starts_with(rolled->manager->session_dir().native()),
                  "moved into the session: " + moved.to.string());
         aside[moved.path.filename().string()] = read_file(moved.to);
       }
       f.expect_eq(aside,
                   (std::map<std::string, std::string>{
                       {"notes.md", "my notes"}, {"index.html", "<html>"}, {"new.md", "new"}}),
                   "moved aside, with their content");
       f.expect_eq(r->removed, std::vector<fs::path>{}, "removed");
       for (const char* gone : {"notes.md", "release/index.html", "new.md"}) {
         f.expect(!fs::exists(w.ws() / gone), std::string(gone) + " left the workspace");
       }
     }},
    // A manifest of an older server says nothing of when its turn began:
    // a file it recorded as created cannot be shown to be the turn's.
    {"a created file of a turn without a known beginning is moved aside", Who::kSelf,
     [](const World& w, Findings& f) {
       bool recorded_read = false;
       const auto without_its_beginning = [&](BackupManager& m) {
         auto recorded = read_manifest(m.turn_dir("t2"));
         f.expect(recorded && recorded->begun_at_ns.has_value(), "t2 records when it began");
         if (!recorded) return;
         recorded_read = true;
         recorded->begun_at_ns.reset();
         (void)base::write_file_atomically(m.turn_dir("t2") / kManifestFileName,
                                           *write_manifest(*recorded), 0600);
       };
       const auto rolled = roll_back_a_t2_run(
           w.ws(), f, [&] { write_file(w.ws() / "b.md", "b2"); }, without_its_beginning);
       if (!rolled || !recorded_read) return;
       const auto& r = rolled->answer;
       f.expect(r.ok() && r->removed.empty() && r->moved_aside.size() == 1, "moved aside");
       if (r && r->moved_aside.size() == 1) {
         f.expect_eq(r->moved_aside[0].path, w.ws() / "b.md", "its path");
         f.expect_eq(read_file(r->moved_aside[0].to), std::string("b2"), "its content");
       }
       f.expect(!fs::exists(w.ws() / "b.md"), "b.md left the workspace");
     }},
    // rm -rf W; mkdir W between turns (a fresh clone): a new session starts,
    // says so, and records the later turns.
    {"workspace removed and made again", Who::kSelf,
     [](const World& w, Findings& f) {
       backup_test::LogCollector log;
       BackupSessionTable sessions;
       write_file(w.ws() / "a.md", "a0");
       f.expect_eq(answer(sessions, "backup.begin-turn", turn(w, "t1")), ok({{"ok", true}}),
                   "begin t1");
       run(
           *sessions.ensure_current(w.ws()), [&] { write_file(w.ws() / "a.md", "t1"); }, f);
       fs::remove_all(w.ws());
       write_file(w.ws() / "a.md", "fresh");
       f.expect_eq(answer(sessions, "backup.begin-turn", turn(w, "t2")), ok({{"ok", true}}),
                   "begin t2");
       const auto messages = log.messages();
       f.expect(std::find(messages.begin(), messages.end(),
                          "backup: workspace directory replaced, new checkpoint session") !=
                    messages.end(),
                "the new session is logged");
       run(
           *sessions.ensure_current(w.ws()), [&] { write_file(w.ws() / "a.md", "t2"); }, f);
       f.expect_eq(answer(sessions, "backup.begin-turn", turn(w, "t3")), ok({{"ok", true}}),
                   "begin t3");
       run(
           *sessions.ensure_current(w.ws()), [&] { write_file(w.ws() / "a.md", "t3"); }, f);
       f.expect_eq(a_kept(answer(sessions, "backup.rollback", turn(w, "t2")), w, "t3", f),
                   a_restored(w, "t3"), "rollback to t2");
       f.expect_eq(read_file(w.ws() / "a.md"), std::string("t2"), "a.md");
     }},
    // mv W W.old; mkdir W: the new, empty W takes the old one's place in
    // the session and gets its files back; W.old is left alone.
    {"workspace moved aside and made again empty", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       move_aside_after_two_turns(sessions, w, f);
       fs::create_directory(w.ws());
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")), a_restored(w, "t2"),
                   "rollback");
       f.expect_eq(read_file(w.ws() / "a.md"), std::string("t1"), "a.md");
       f.expect_eq(read_file(w.root / "ws.old" / "a.md"), std::string("t2"), "ws.old/a.md");
       write_a_in_turn(sessions, w, f, "t3", "t3");
       f.expect_eq(answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}}),
                   ok({{"turns", {"t1", "t3"}}}), "the session goes on in the new W");
     }},
    // mv W W.old; mkdir W; a file in it: not the session's, not empty, so
    // refused, and nothing changes anywhere.
    {"another non-empty folder at the workspace path is refused", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       move_aside_after_two_turns(sessions, w, f);
       write_file(w.ws() / "mine.md", "mine");
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")),
                   failed("rollback failed: " + w.ws().string() +
                          " is no longer the directory its checkpoints were recorded in"),
                   "rollback");
       f.expect_eq(read_file(w.root / "ws.old" / "a.md"), std::string("t2"), "ws.old/a.md");
       f.expect_eq(test::tree_snapshot(w.ws()),
                   (std::map<std::string, std::string>{{"mine.md", "mine"}}), "the other W");
     }},
    // t2 runs `rm -rf "$PWD"`: the rollback makes W again, with its mode,
    // and puts back what it held; the session goes on there.
    {"rm -rf of the workspace is rolled back", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "a.md", "a0");
       write_file(w.ws() / "sub" / "b.md", "b0");
       ::chmod(w.ws().c_str(), 0750);
       write_a_in_turn(sessions, w, f, "t1", "t1");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       // The run took W away with it: its commit says so, yet what it saw
       // removed was recorded before, so the rollback can bring it back.
       BackupManager& m = *sessions.ensure_current(w.ws());
       auto snapshot = m.snapshot_workspace();
       f.expect(snapshot && snapshot->has_value(), "snapshot");
       if (!snapshot || !snapshot->has_value()) return;
       fs::remove_all(w.ws());
       auto committed = m.commit_snapshot(std::move(**snapshot));
       f.expect_eq(committed ? std::string("committed") : committed.error().text,
                   w.ws().string() + ": No such file or directory", "commit");
       const json r = answer(sessions, "backup.rollback", turn(w, "t1"));
       f.expect_eq(r["result"]["rolled_back_turns"], json{"t2"}, "rollback: " + r.dump());
       f.expect_eq(mode_of(w.ws()), (Mode{0750, ::geteuid(), ::getegid()}), "W");
       f.expect_eq(test::tree_snapshot(w.ws()),
                   (std::map<std::string, std::string>{
                       {"a.md", "t1"}, {"sub", "<dir>"}, {"sub/b.md", "b0"}}),
                   "W's files");
       write_a_in_turn(sessions, w, f, "t3", "t3");
       f.expect_eq(answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}}),
                   ok({{"incomplete_turns", {"t2"}}, {"turns", {"t1", "t3"}}}),
                   "the session goes on in the new W");
     }},
    // The same, but before the rollback another user makes W again with
    // `mkdir -m 777`: the folder is not the workspace's, and nothing is
    // put back into it (.env least of all).
    {"another user's empty folder at the workspace path is refused", Who::kChowner,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / ".env", "SECRET=1");
       ::chmod(w.ws().c_str(), 0700);
       remove_workspace_in_t2(sessions, w, f);
       ::mkdir(w.ws().c_str(), 0777);
       ::chmod(w.ws().c_str(), 0777);
       f.expect(::chown(w.ws().c_str(), test::kNobody, test::kNobody) == 0, "chown");
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")),
                   failed("rollback failed: " + w.ws().string() + " stands empty but belongs to " +
                          "uid " + std::to_string(test::kNobody) +
                          ", not to this server's user: it is not taken over as the workspace"),
                   "rollback");
       f.expect_eq(mode_of(w.ws()), (Mode{0777, test::kNobody, test::kNobody}), "W");
       f.expect_eq(test::tree_snapshot(w.ws()), (std::map<std::string, std::string>{}),
                   "W stays empty");
     }},
    // W of uid 1000 (0750), served by a server that may give folders to
    // that user: the folder its owner makes again is taken over.
    {"the recorded owner's empty folder is taken over", Who::kChowner,
     [](const World& w, Findings& f) {
       constexpr uid_t kOwner = 1000;
       BackupSessionTable sessions;
       f.expect(::chown(w.ws().c_str(), kOwner, kOwner) == 0, "chown");
       ::chmod(w.ws().c_str(), 0750);
       remove_workspace_in_t2(sessions, w, f);
       ::mkdir(w.ws().c_str(), 0750);
       f.expect(::chown(w.ws().c_str(), kOwner, kOwner) == 0, "chown again");
       const json r = answer(sessions, "backup.rollback", turn(w, "t1"));
       f.expect_eq(r["result"]["rolled_back_turns"], json{"t2"}, "rollback: " + r.dump());
       f.expect_eq(mode_of(w.ws()), (Mode{0750, kOwner, kOwner}), "W");
       f.expect_eq(read_file(w.ws() / "a.md"), std::string("t1"), "a.md");
     }},
    // W (0700) removed in t2 and made again by its own user with mode
    // 0777: anyone may write in it, so it is refused, and nothing
    // changes; once it is 0700 again, the same folder is taken over.
    {"an empty folder others may write in is refused", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / ".env", "SECRET=1");
       ::chmod(w.ws().c_str(), 0700);
       const Mode recorded = mode_of(w.ws());
       remove_workspace_in_t2(sessions, w, f);
       ::mkdir(w.ws().c_str(), 0777);
       ::chmod(w.ws().c_str(), 0777);
       const Mode made = mode_of(w.ws());
       f.expect_eq(
           answer(sessions, "backup.rollback", turn(w, "t1")),
           failed("rollback failed: " + w.ws().string() +
                  " stands empty but users the workspace did not allow may write in it "
                  "(mode 0777, group " +
                  std::to_string(made.gid) + "; the workspace had 0700, group " +
                  std::to_string(recorded.gid) + "): it is not taken over as the workspace"),
           "rollback");
       f.expect_eq(mode_of(w.ws()), made, "W");
       f.expect_eq(test::tree_snapshot(w.ws()), (std::map<std::string, std::string>{}),
                   "W stays empty");
       ::chmod(w.ws().c_str(), 0700);
       const json r = answer(sessions, "backup.rollback", turn(w, "t1"));
       f.expect_eq(r["result"]["rolled_back_turns"], json{"t2"}, "rollback: " + r.dump());
       f.expect_eq(test::tree_snapshot(w.ws()),
                   (std::map<std::string, std::string>{{".env", "SECRET=1"}, {"a.md", "t1"}}),
                   "W's files");
     }},
    {"workspace removed", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "a.md", "a0");
       write_a_in_turn(sessions, w, f, "t1", "t1");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       fs::remove_all(w.ws());
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t2")),
                   failed("rollback failed: " + w.ws().string() + ": No such file or directory"),
                   "rollback");
       f.expect_eq(answer(sessions, "backup.begin-turn", turn(w, "t3")),
                   failed("failed to initialize backup manager"), "begin-turn");
     }},
    // The runtime's own folders are its stores and files, not every folder
    // below ~/.tessaron: a session scratch workspace there is recorded.
    {"a session scratch workspace gets checkpoints", Who::kSelf,
     [](const World& w, Findings& f) {
       const fs::path dot = w.home() / ".tessaron";
       const std::vector<fs::path> own = {dot / "sessions", dot / "config.toml"};
       write_file(dot / "config.toml", "model = \"m\"\n");
       write_file(dot / "sessions" / "index.json", "{}");
       const fs::path scratch = dot / "scratch" / "s1";
       write_file(scratch / "a.md", "a0");
       const auto in_scratch = [&] {
         write_file(scratch / "a.md", "a2");
         write_file(scratch / "b.md", "b2");
       };
       if (!roll_back_a_t2_run(scratch, f, in_scratch, {}, own)) return;
       f.expect_eq(read_file(scratch / "a.md"), std::string("a0"), "a.md");
       f.expect(!fs::exists(scratch / "b.md"), "b.md removed");
       // The home directory as a workspace: ~/.tessaron is walked, its
       // stores and files are not.
       auto home = session(w.home(), f, own);
       if (!home) return;
       (void)home->begin_turn("h1");
       run(
           *home,
           [&] {
             write_file(dot / "config.toml", "model = \"other\"\n");
             write_file(dot / "sessions" / "index.json", "{\"n\":1}");
             write_file(scratch / "c.md", "c");
           },
           f);
       auto recorded = read_manifest(home->turn_dir("h1"));
       f.expect(recorded.ok(), "h1 recorded");
       std::vector<std::string> paths;
       if (recorded) {
         for (const Change& change : recorded->changes) paths.push_back(change.path);
       }
       f.expect_eq(paths, std::vector<std::string>{(scratch / "c.md").string()}, "h1 records");
       auto refused = BackupManager::create_session(dot / "sessions", own);
       f.expect(!refused, "the session store is refused as a workspace");
     }},
    // W = .../gate/ws with gate of mode 0111: a traverse-only folder on
    // the way is no obstacle; a workspace that may
    // not be read is refused, saying so.
    {"as an ordinary user below a traverse-only folder", Who::kUser,
     [](const World& w, Findings& f) {
       const fs::path ws = w.root / "gate" / "ws";
       write_file(ws / "a.md", "a0");
       if (!roll_back_a_t2_run(ws, f, [&] {
             write_file(ws / "a.md", "a2");
             write_file(ws / "deep" / "b.md", "b2");
           })) {
         return;
       }
       f.expect_eq(read_file(ws / "a.md"), std::string("a0"), "a.md");
       f.expect(!fs::exists(ws / "deep" / "b.md"), "b.md removed");
       auto locked = BackupManager::create_session(w.root / "gate" / "locked");
       f.expect_eq(locked ? std::string("made") : locked.error().text,
                   (w.root / "gate" / "locked").string() + ": Permission denied", "locked");
     }},
    // TESSARON_IMAGES_DIR=W/imgs, then rmdir W/imgs; mkdir W/src: the store
    // is held, so src never takes its identity, and src is recorded.
    {"a folder made where a store was removed is recorded", Who::kSelf,
     [](const World& w, Findings& f) {
       fs::create_directories(w.ws() / "imgs");
       struct stat imgs {};
       ::stat((w.ws() / "imgs").c_str(), &imgs);
       auto m = session(w.ws(), f, {w.ws() / "imgs"});
       if (!m) return;
       fs::remove(w.ws() / "imgs");
       write_file(w.ws() / "src" / "x.md", "x0");
       struct stat src {};
       ::stat((w.ws() / "src").c_str(), &src);
       f.expect(src.st_ino != imgs.st_ino || src.st_dev != imgs.st_dev,
                "src has an identity of its own");
       auto r = roll_back_a_t2_run(*m, f, [&] { write_file(w.ws() / "src" / "x.md", "x2"); });
       f.expect(r.ok() && r->restored.size() == 1, "x.md restored");
       f.expect_eq(read_file(w.ws() / "src" / "x.md"), std::string("x0"), "x.md");
     }},
    // The checkpoint folder's file system is full while a run changes
    // a.txt: the run's result says so, and so do list-turns and rollback;
    // nothing that existed before is harmed.
    {"a turn that could not be recorded says so", Who::kSelf,
     [](const World& w, Findings& f) {
       FullCheckpointFolder ops(w.checkpoints());
       BackupSessionTable sessions([&](const fs::path& ws) {
         return BackupManager::create_session(ws, {}, base::real_clock(), ops);
       });
       write_file(w.ws() / "a.txt", "a0");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t1"));
       const auto m = sessions.ensure_current(w.ws());
       f.expect(m->save_before_write(w.ws() / "m.md").ok(), "t1 records m.md");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       auto a_run = [&](const std::string& content) {
         RunCheckpoint checkpoint(m, "run_process", kLogTarget, true);
         write_file(w.ws() / "a.txt", content);
         ToolResult result = ToolResult::text("(no output)");
         checkpoint.finish(result);
         return result;
       };
       ops.full = true;  // before the turn's folder exists
       const ToolResult first = a_run("changed in t2");
       f.expect_eq(first.content,
                   (std::vector<ToolContent>{
                       ToolContent::text("(no output)"),
                       ToolContent::text(unrecorded_run_note("t2", "No space left on device"))}),
                   "t2's result");
       f.expect_eq(answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}}),
                   ok({{"incomplete_turns", {"t2"}}, {"turns", {"t1"}}}), "list-turns");
       ops.full = false;
       (void)answer(sessions, "backup.begin-turn", turn(w, "t3"));
       f.expect(m->save_before_write(w.ws() / "n.md").ok(), "t3 records n.md");
       ops.full = true;  // the turn's folder exists: a.txt's copy fails
       const ToolResult second = a_run("changed in t3");
       f.expect_eq(second.content.size(), std::size_t{2}, "t3's result has the note");
       f.expect_eq(second.content.back(),
                   ToolContent::text(unrecorded_run_note(
                       "t3", (w.ws() / "a.txt").string() +
                                 " changed, but its earlier state could not be saved: No space "
                                 "left on device")),
                   "t3's note");
       ops.full = false;
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")),
                   ok({{"incomplete_turns", {"t2", "t3"}},
                       {"removed", json::array()},
                       {"restored", json::array()},
                       {"rolled_back_turns", {"t3"}}}),
                   "rollback to t1");
       f.expect_eq(read_file(w.ws() / "a.txt"), std::string("changed in t3"), "a.txt");
     }},
    // t1 writes a.md=A1, t2 A2; t3's run is under way (its snapshot taken)
    // when the host rolls back to t1. The snapshot's copy of a.md holds
    // A2, which that rollback undid: t3's commit records nothing and says
    // so, and the next rollback to t1 leaves A1.
    {"a rollback during a later turn's run leaves that turn not fully recorded", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "a.md", "A0");
       write_a_in_turn(sessions, w, f, "t1", "A1");
       write_a_in_turn(sessions, w, f, "t2", "A2");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t3"));
       ToolResult result = ToolResult::text("(no output)");
       {
         RunCheckpoint checkpoint(sessions.ensure_current(w.ws()), "run_process", kLogTarget, true);
         f.expect_eq(a_kept(answer(sessions, "backup.rollback", turn(w, "t1")), w, "A2", f),
                     a_restored(w, "t2"), "the rollback during t3's run");
         checkpoint.finish(result);
       }
       f.expect_eq(result.content,
                   (std::vector<ToolContent>{
                       ToolContent::text("(no output)"),
                       ToolContent::text(unrecorded_run_note(
                           "t3",
                           "a rollback ran while the run went on; what the run changed is not "
                           "recorded"))}),
                   "t3's result");
       f.expect_eq(answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}}),
                   ok({{"incomplete_turns", {"t3"}}, {"turns", {"t1"}}}), "list-turns");
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")),
                   ok({{"incomplete_turns", {"t3"}},
                       {"removed", json::array()},
                       {"restored", json::array()},
                       {"rolled_back_turns", json::array()}}),
                   "the next rollback to t1");
       f.expect_eq(read_file(w.ws() / "a.md"), std::string("A1"), "a.md");
     }},
    // W/locked (0300: its owner may write and search it, not list it) holds
    // keep.md; a run makes it listable and adds new.md. What is below it
    // now may well have been there before: the run's result and list-turns
    // say the turn is not fully recorded, and the rollback removes new.md
    // only. Root lists any folder, so this row runs as an ordinary user.
    {"as an ordinary user files below a folder that could not be listed stay", Who::kUser,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "locked" / "keep.md", "keep");
       ::chmod((w.ws() / "locked").c_str(), 0300);
       (void)answer(sessions, "backup.begin-turn", turn(w, "t1"));
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       const auto m = sessions.ensure_current(w.ws());
       ToolResult result = ToolResult::text("(no output)");
       {
         RunCheckpoint checkpoint(m, "run_process", kLogTarget, true);
         ::chmod((w.ws() / "locked").c_str(), 0700);
         write_file(w.ws() / "new.md", "");
         checkpoint.finish(result);
       }
       f.expect_eq(result.content.back(),
                   ToolContent::text(unrecorded_run_note(
                       "t2", (w.ws() / "locked").string() +
                                 ": Permission denied before the run; what the run changed "
                                 "below it is not recorded")),
                   "t2's note");
       f.expect_eq(answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}}),
                   ok({{"incomplete_turns", {"t2"}}, {"turns", {"t2"}}}), "list-turns");
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")),
                   ok({{"incomplete_turns", {"t2"}},
                       {"removed", {(w.ws() / "new.md").string()}},
                       {"restored", json::array()},
                       {"rolled_back_turns", {"t2"}}}),
                   "rollback to t1");
       f.expect_eq(read_file(w.ws() / "locked" / "keep.md"), std::string("keep"), "keep.md");
     }},
    // W/locked (0311) holds old.txt; a run changes locked/old.txt, a name
    // it knows. No walk finds anything below the folder, before or after:
    // still the turn says it is not fully recorded, naming the folder.
    {"as an ordinary user a change in a folder that cannot be listed is not silent", Who::kUser,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "locked" / "old.txt", "old");
       ::chmod((w.ws() / "locked").c_str(), 0311);
       (void)answer(sessions, "backup.begin-turn", turn(w, "t1"));
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       ToolResult result = ToolResult::text("(no output)");
       {
         RunCheckpoint checkpoint(sessions.ensure_current(w.ws()), "run_process", kLogTarget, true);
         write_file(w.ws() / "locked" / "old.txt", "changed");
         checkpoint.finish(result);
       }
       f.expect_eq(result.content,
                   (std::vector<ToolContent>{
                       ToolContent::text("(no output)"),
                       ToolContent::text(unrecorded_run_note(
                           "t2", (w.ws() / "locked").string() +
                                     ": Permission denied before the run; what the run "
                                     "changed below it is not recorded"))}),
                   "t2's result");
       f.expect_eq(answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}}),
                   ok({{"incomplete_turns", {"t2"}}, {"turns", json::array()}}), "list-turns");
       f.expect_eq(answer(sessions, "backup.rollback", turn(w, "t1")),
                   ok({{"incomplete_turns", {"t2"}},
                       {"removed", json::array()},
                       {"restored", json::array()},
                       {"rolled_back_turns", json::array()}}),
                   "rollback to t1");
       ::chmod((w.ws() / "locked").c_str(), 0700);
     }},
    // A run does `cd ..; rm -rf ws; mkdir ws; echo new > ws/a.md`: the
    // commit finds the path leading to another directory and says the turn
    // is not fully recorded.
    {"a run that replaces the workspace says so", Who::kSelf,
     [](const World& w, Findings& f) {
       BackupSessionTable sessions;
       write_file(w.ws() / "a.md", "a0");
       (void)answer(sessions, "backup.begin-turn", turn(w, "t1"));
       (void)answer(sessions, "backup.begin-turn", turn(w, "t2"));
       ToolResult result = ToolResult::text("(no output)");
       {
         RunCheckpoint checkpoint(sessions.ensure_current(w.ws()), "run_process", kLogTarget, true);
         fs::remove_all(w.ws());
         write_file(w.ws() / "a.md", "new");
         checkpoint.finish(result);
       }
       f.expect_eq(
           result.content,
           (std::vector<ToolContent>{ToolContent::text("(no output)"),
                                     ToolContent::text(unrecorded_run_note(
                                         "t2", w.ws().string() + " is no longer the directory its "
                                                                 "checkpoints were recorded in"))}),
           "t2's result");
       const json listed = answer(sessions, "backup.list-turns", {{"workspace", w.ws().string()}});
       f.expect_eq(listed["result"].value("incomplete_turns", json::array()), json{"t2"},
                   "list-turns");
       f.expect_eq(read_file(w.ws() / "a.md"), std::string("new"), "a.md");
     }},
    // A rollback and saves of its session race: each manifest is whole and
    // names only copies that are there, whatever the interleaving.
    {"saves racing rollbacks", Who::kSelf,
     [](const World& w, Findings& f) {
       constexpr int kFiles = 6;
       for (int i = 0; i < kFiles; ++i) {
         write_file(w.ws() / ("f" + std::to_string(i) + ".md"), "0");
       }
       auto m = session(w.ws(), f);
       if (!m) return;
       (void)m->begin_turn("t0");
       std::atomic<bool> stop{false};
       std::atomic<int> turn_number{0};
       std::vector<std::thread> writers;
       for (int t = 0; t < 3; ++t) {
         writers.emplace_back([&, t] {
           std::mt19937 random(static_cast<unsigned>(t));
           for (int i = 0; i < 150 && !stop; ++i) {
             const fs::path file = w.ws() / ("f" + std::to_string(random() % kFiles) + ".md");
             if (m->save_before_write(file)) write_file(file, std::to_string(i));
             if (i % 10 == 0) (void)m->begin_turn("t" + std::to_string(++turn_number));
           }
         });
       }
       // A rollback either goes through or names a turn not begun yet; a
       // save landing in a turn folder it removes would fail it otherwise.
       std::vector<std::string> rollback_errors;
       std::thread rollbacks([&] {
         std::mt19937 random(99);
         for (int i = 0; i < 40; ++i) {
           const int now = turn_number.load();
           const std::string target = "t" + std::to_string(now == 0 ? 0 : random() % now);
           auto r = m->restore_to_turn(target);
           if (!r && r.error().text != "turn " + target + " not found") {
             rollback_errors.push_back(r.error().text);
           }
         }
       });
       for (auto& writer : writers) writer.join();
       stop = true;
       rollbacks.join();
       f.expect_eq(rollback_errors, std::vector<std::string>{}, "rollback errors");
       auto turns = m->list_turns();
       f.expect(turns.ok(), "list-turns");
       if (!turns) return;
       for (const std::string& id : *turns) {
         auto manifest = read_manifest(m->turn_dir(id));
         f.expect(manifest.ok(),
                  "manifest of " + id + ": " + (manifest ? "" : manifest.error().text));
         if (!manifest) continue;
         for (const Change& change : manifest->changes) {
           if (change.backup) {
             f.expect(fs::exists(m->turn_dir(id) / *change.backup),
                      id + " names a copy that is there: " + *change.backup);
           }
         }
       }
       auto r = m->restore_to_turn("t0");
       f.expect(r.ok(), "rollback to t0: " + (r ? "" : r.error().text));
     }},
};

// Names a row by its text in test listings.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UserCasesTest : public ::testing::TestWithParam<Case> {};

TEST_P(UserCasesTest, Holds) {
  const Case& c = GetParam();
  if (c.who == Who::kChowner) {
    if (auto refused = test::chown_refusal()) GTEST_SKIP() << *refused;
    if (auto refused = test::cannot_give_files_to(test::kNobody)) GTEST_SKIP() << *refused;
  }
  test::SharedTempDir dir("backup-user");
  const World world{dir.path()};
  const test::ScopedEnv home("HOME", world.home().c_str());
  const test::ScopedEnv profile("USERPROFILE", nullptr);
  const test::ScopedEnv images("TESSARON_IMAGES_DIR", nullptr);
  if (c.who != Who::kUser) {
    fs::create_directories(world.home());
    fs::create_directories(world.ws());
    Findings findings;
    c.body(world, findings);
    EXPECT_EQ(findings.text(), "");
    return;
  }
  // The row runs as an ordinary user: this process's own when permission
  // bits bind it, else uid 65534. On its way, folders whose bits say the
  // same to their owner as to others: a traverse-only one ("gate", 0111)
  // with a writable one below it, and one that may not be read ("locked").
  const auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << user.error();
  fs::create_directories(world.root / "gate" / "ws");
  fs::create_directories(world.root / "gate" / "locked");
  ASSERT_EQ(::chmod((world.root / "gate" / "ws").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((world.root / "gate" / "locked").c_str(), 0333), 0);
  ASSERT_EQ(::chmod((world.root / "gate").c_str(), 0111), 0);
  const auto failures = test::run_as(*user, [&] {
    fs::create_directories(world.home());
    fs::create_directories(world.ws());
    Findings findings;
    c.body(world, findings);
    return findings.text();
  });
  ASSERT_TRUE(failures) << failures.error();
  EXPECT_EQ(*failures, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, UserCasesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace backup_user_cases_test
}  // namespace tessaron::tools::backup
