#include "tools/backup/killed_rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/capped_read.h"
#include "base/descriptor_budget.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/made_at_name.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// The entries of the folder open at `dir` (the descriptor stays open and
// unmoved); empty when it cannot be listed.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  base::UniqueFd listed(base::open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return names;
  listed.release();
  while (const dirent* found = ::readdir(listing)) {
    const std::string_view name = found->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Whether `at` lies before `than`.
bool earlier(const struct timespec& at, const struct timespec& than) {
  return at.tv_sec < than.tv_sec || (at.tv_sec == than.tv_sec && at.tv_nsec < than.tv_nsec);
}

// Calls `visit(session, relative, held)` for every path below the workspace
// that a session in the folder `sessions` names in its manifests: its
// session folder, its path below the workspace (never empty) and the copies
// the session holds for it.
template <typename Visit>
void each_recorded_path(const std::filesystem::path& sessions, WorkspaceAccess& workspace,
                        SessionCopies& copies, Visit visit) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(sessions, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    for (const auto& [path, held] : copies.all(it->path())) {
      const std::optional<std::string> relative = workspace.relative(path);
      if (relative && !relative->empty()) visit(it->path(), *relative, held);
    }
  }
}

// Whether the entry `leaf` of the folder open at `dir` (a moved-aside or
// holding folder of a killed rollback whose record is of an older build's
// form) is the placeholder that build's take made there, an empty file
// (0600) it was to rename the entry at `relative` over, left by a kill
// between the two: an empty regular file of this user's with one name and
// no bits beyond its owner's reading and writing, while an entry other
// than a folder still stands at `relative` in the workspace. That entry is
// the user's version, unless it is the copy the killed rollback put back
// after it took a user's empty file (it holds a copy `session` holds for
// the path, whole or, without bits, its start) and is not older than the
// empty file: then the empty file is the user's, taken.
bool older_placeholder(int dir, const std::string& leaf, WorkspaceAccess& workspace,
                       const std::string& relative, const std::filesystem::path& session,
                       SessionCopies& copies) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != 0 || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777 & ~static_cast<mode_t>(0600)) != 0) {
    return false;
  }
  const std::filesystem::path shown = workspace.shown(relative);
  workspace.forget_held();
  auto parent = workspace.parent_of(shown, /*create=*/false);
  if (!parent) return false;
  struct stat at_name;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(at_name.st_mode)) {
    return false;
  }
  if (!S_ISREG(at_name.st_mode) || earlier(at_name.st_ctim, st.st_ctim)) return true;
  struct stat judged;
  const base::UniqueFd file = open_to_judge(parent->dir.get(), parent->name, judged);
  if (!file.valid()) return true;
  for (const std::string& below : copies.of(session, path_text(shown))) {
    const base::UniqueFd copy = open_in_session(session, below);
    if (copy.valid() && judge_made(file.get(), copy.get()) != MadeContent::kOther) return false;
  }
  return true;
}

// Whether a link's text `target` is a token a rollback's placeholders
// hold whose start is `start` (a token a crash cut short in its record):
// the length and form of a random UUID.
bool starts_a_token(std::string_view target, const std::string& start) {
  if (start.empty() || target.size() != 36 || !target.starts_with(start)) return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// is_placeholder, where the record's token may be cut short (`cut`).
bool placeholder_of(int dir, const std::string& name, const std::string& token, bool cut) {
  if (!cut) return is_placeholder(dir, name, token);
  char target[40];
  const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
  return n > 0 && starts_a_token(std::string_view(target, static_cast<std::size_t>(n)), token);
}

// Whether a folder name has the form of a holding folder's
// (".tessaron-held.<36 characters>").
bool holding_name(std::string_view name) {
  return name.starts_with(".tessaron-held.") && name.size() == 51 &&
         name.find('/') == std::string_view::npos;
}

// The holding folders killed rollbacks left, as their records name them.
// A record a crash cut short before it says where its folder lies (an
// older build's, not flushed before the folder was made) is found by the
// folder's name: in the workspace, and in each folder of a file the
// sessions' manifests name (a holding folder is made beside what a take
// moves across mounts), every folder of that name changed at or after the
// record was written (it was made after its record) and named by no
// record of a rollback that still runs, nor by another record. Each is
// read as its build wrote it: a holding folder without a token.
std::vector<RestoreTemporaries::Holding> placed_holdings(const RestoreTemporaries& temporaries,
                                                         WorkspaceAccess& workspace,
                                                         SessionCopies& copies) {
  std::vector<RestoreTemporaries::Holding> placed;
  std::vector<RestoreTemporaries::Holding> unplaced;
  for (RestoreTemporaries::Holding& left : temporaries.left_holdings()) {
    (left.unplaced ? unplaced : placed).push_back(std::move(left));
  }
  if (unplaced.empty()) return placed;
  struct timespec earliest = unplaced.front().written;
  for (const RestoreTemporaries::Holding& left : unplaced) {
    if (earlier(left.written, earliest)) earliest = left.written;
  }
  std::set<std::string> named;
  for (const std::string& name : temporaries.live_holdings()) named.insert(name);
  for (const RestoreTemporaries::Holding& left : placed) named.insert(left.name);
  // Every folder to look in, by its path below the workspace.
  std::set<std::string> folders{""};
  const std::filesystem::path sessions = temporaries.session_dir().parent_path();
  each_recorded_path(sessions, workspace, copies,
                     [&](const std::filesystem::path&, const std::string& relative,
                         const std::vector<std::string>&) {
                       const std::size_t slash = relative.rfind('/');
                       if (slash != std::string::npos) folders.insert(relative.substr(0, slash));
                     });
  const RestoreTemporaries::Holding& first = unplaced.front();
  for (const std::string& folder : folders) {
    workspace.forget_held();
    // The folder reached as a file's parent: a name inside it stands in.
    auto parent = workspace.parent_of(
        workspace.shown(folder.empty() ? std::string("x") : folder + "/x"), /*create=*/false);
    if (!parent) continue;
    struct stat dir;
    if (::fstat(parent->dir.get(), &dir) != 0) continue;
    for (std::string& name : names_in(parent->dir.get())) {
      struct stat st;
      if (!holding_name(name) || named.contains(name) ||
          ::fstatat(parent->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode) || earlier(st.st_ctim, earliest)) {
        continue;
      }
      RestoreTemporaries::Holding found;
      found.record = first.record;
      found.session = first.session;
      found.dev = dir.st_dev;
      found.ino = dir.st_ino;
      found.relative_dir = folder;
      found.name = std::move(name);
      named.insert(found.name);
      placed.push_back(std::move(found));
    }
  }
  workspace.forget_held();
  // The records cut short go once their folders are emptied: the first
  // with the folders it led to, the others now.
  for (const RestoreTemporaries::Holding& left : unplaced) {
    if (&left != &first || placed.empty() || placed.back().record != first.record) {
      temporaries.forget_holding(left.record);
    }
  }
  return placed;
}

// Empties the holding folders that killed rollbacks left (recorded by
// RestoreTemporaries) into this rollback's moved-aside folder, each file
// listed where it was; a record whose folder is gone goes. A folder is
// only emptied where it still lies in the folder it was recorded in, is
// this user's own and private. A record a crash cut short within the
// folder's name names each such folder whose name starts so.
Result<void, BackupError> empty_left_holdings(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out,
                                              SessionCopies& copies) {
  for (const RestoreTemporaries::Holding& left : placed_holdings(temporaries, workspace, copies)) {
    auto below = [&](const std::string& name) {
      return left.relative_dir.empty() ? name : left.relative_dir + "/" + name;
    };
    const std::filesystem::path& session = left.session;
    workspace.forget_held();
    // A name cut short ("", ".") is no name to reach its folder by: the
    // form's start stands in for it.
    auto parent = workspace.parent_of(
        workspace.shown(below(left.name_cut ? std::string(".tessaron-held.") : left.name)),
        /*create=*/false);
    if (!parent) {
      if (parent.error().missing) temporaries.forget_holding(left.record);
      continue;
    }
    struct stat st;
    if (::fstat(parent->dir.get(), &st) != 0 || st.st_dev != left.dev || st.st_ino != left.ino) {
      continue;
    }
    std::vector<std::string> holdings;
    if (left.name_cut) {
      for (std::string& name : names_in(parent->dir.get())) {
        if (name.starts_with(".tessaron-held.") && name.size() == 51 &&
            name.starts_with(left.name)) {
          holdings.push_back(std::move(name));
        }
      }
      if (holdings.empty()) temporaries.forget_holding(left.record);
    } else {
      holdings.push_back(left.name);
    }
    const std::shared_ptr<const base::HeldDescriptor> workspace_dir =
        std::make_shared<const base::HeldDescriptor>(base::DescriptorBudget::process().hold(
            base::UniqueFd(base::dup_descriptor(parent->dir.get()))));
    if (!workspace_dir->valid()) continue;
    for (const std::string& holding_name : holdings) {
      base::UniqueFd holding(base::open_at(workspace_dir->get(), holding_name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!holding.valid()) {
        if (errno == ENOENT && !left.name_cut) temporaries.forget_holding(left.record);
        continue;
      }
      if (::fstat(holding.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        continue;
      }
      std::vector<std::string> names = names_in(holding.get());
      // A placeholder a take made there and a kill left is the rollback's
      // own, and holds nothing of anyone's: it goes without a word. An
      // older build's was an empty file, known by the user's entry still
      // at its name (older_placeholder).
      const bool older = left.token.empty() && !left.token_cut;
      std::erase_if(names, [&](const std::string& name) {
        const bool placeholder =
            older ? older_placeholder(holding.get(), name, workspace, below(name), session, copies)
                  : placeholder_of(holding.get(), name, left.token, left.token_cut);
        return placeholder && ::unlinkat(holding.get(), name.c_str(), 0) == 0;
      });
      const auto dir = std::make_shared<const base::HeldDescriptor>(
          base::DescriptorBudget::process().hold(std::move(holding)));
      HeldEntry held;
      held.dir = dir;
      held.workspace_dir = workspace_dir->get();
      held.holding = holding_name;
      held.holding_record = left.record;
      if (names.empty()) take_out.aside().release_holding(held);
      for (const std::string& name : names) {
        HeldEntry entry = held;
        entry.name = name;
        entry.original = name;
        entry.relative = below(name);
        const std::filesystem::path shown = workspace.shown(entry.relative);
        entry.shown = path_text(shown);
        auto settled = take_out.aside().settle(std::move(entry), {});
        if (!settled) return Err(std::move(settled).error());
        take_out.note(shown, *settled);
      }
    }
  }
  workspace.forget_held();
  return {};
}

}  // namespace

base::UniqueFd open_in_session(const std::filesystem::path& session, const std::string& below,
                               std::optional<base::BeneathEntry>* parent) {
  base::UniqueFd dir(
      base::open_at(AT_FDCWD, session.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || below.empty()) return {};
  auto found = base::open_parent_beneath(dir.get(), below);
  if (!found) return {};
  base::UniqueFd file(base::open_at(found->dir.get(), found->name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (parent != nullptr) parent->emplace(std::move(*found));
  return file;
}

namespace {

// What the answer says of a file kept at a name a killed rollback was to
// put a file back at, where it has no permission bits: that it is there,
// kept, and what its bits are.
std::string kept_without_bits(const std::filesystem::path& shown, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path_text(shown) +
         ": a rollback that was stopped was to put the file back here; the file that stands here "
         "is not the copy it was to put back and is kept as it is, with mode " +
         mode + " (no permission bits)";
}

// Puts the version a killed rollback took out of `made`'s name back there,
// from where its record says it is kept, when the name is free: true when
// it is back. What does not go back stays where it is (listed with the
// killed rollback's moved-aside folder).
bool put_replaced_back(const RestoreTemporaries::LeftMade& left,
                       const RestoreTemporaries::Made& made, int dir, const std::string& name,
                       const std::filesystem::path& shown, base::FileOps& ops,
                       FileSystemLacks& lacks) {
  if (made.replaced.empty()) return false;
  std::optional<base::BeneathEntry> kept;
  (void)open_in_session(left.session, made.replaced, &kept);
  struct stat st;
  if (!kept || ::fstatat(kept->dir.get(), kept->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return move_back(ops, kept->dir.get(), kept->name.c_str(), dir, name.c_str(), S_ISDIR(st.st_mode),
                   lacks, path_text(shown.parent_path())) == 0;
}

// The records of made files killed rollbacks left. An older build's record
// does not say where the version a file replaced is kept: that build took
// it into its one moved-aside folder, at the file's place there. Where the
// session left exactly one such folder and a version stands at that place,
// it is the one, as this build's records would have said.
//
// A file without bits may stand at a name no whole entry names: an entry
// cut short before its path is whole, or a build that made the name before
// it wrote the entry (its create and the entry are two steps a kill falls
// between). Every path the session's manifests hold a copy for that no
// entry of the session's records names is added to the session's first
// record as an entry cut short, so that a file without bits there is
// judged by its bytes against those copies as any cut entry is.
std::vector<RestoreTemporaries::LeftMade> with_older_replaced(const RestoreTemporaries& temporaries,
                                                              WorkspaceAccess& workspace,
                                                              SessionCopies& copies) {
  std::vector<RestoreTemporaries::LeftMade> lefts = temporaries.left_made();
  const std::vector<RestoreTemporaries::LeftAside> asides = temporaries.left_asides();
  std::map<std::filesystem::path, std::set<std::string>> named;
  for (const RestoreTemporaries::LeftMade& left : lefts) {
    std::set<std::string>& of_session = named[left.session];
    for (const RestoreTemporaries::Made& made : left.files) of_session.insert(made.relative);
  }
  for (RestoreTemporaries::LeftMade& left : lefts) {
    const auto session = named.find(left.session);
    if (session == named.end()) continue;
    std::vector<RestoreTemporaries::Made> unnamed;
    for (const auto& [path, held] : copies.all(left.session)) {
      const std::optional<std::string> relative = workspace.relative(path);
      if (held.empty() || !relative || relative->empty() || session->second.contains(*relative)) {
        continue;
      }
      RestoreTemporaries::Made one;
      one.relative = *relative;
      one.bits_of_copy = true;
      one.cut = true;
      one.unnamed = true;
      unnamed.push_back(std::move(one));
    }
    left.files.insert(left.files.begin(), std::make_move_iterator(unnamed.begin()),
                      std::make_move_iterator(unnamed.end()));
    named.erase(session);
  }
  for (RestoreTemporaries::LeftMade& left : lefts) {
    const RestoreTemporaries::LeftAside* only = nullptr;
    std::size_t folders = 0;
    for (const RestoreTemporaries::LeftAside& aside : asides) {
      if (aside.session != left.session) continue;
      only = &aside;
      ++folders;
    }
    if (folders != 1) continue;
    for (RestoreTemporaries::Made& made : left.files) {
      if (!made.bits_of_copy || !made.replaced.empty() || (made.source.empty() && !made.cut)) {
        continue;
      }
      const std::string below = "moved-aside/" + only->folder + "/" + made.relative;
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(left.session / below, ec))) {
        made.replaced = below;
      }
    }
  }
  return lefts;
}

// Judges what stands at each name killed rollbacks recorded a file to be
// made at (fill_at_name), by its bytes against the copy it was to hold,
// never by a device or inode number: the whole copy is the version put
// back, and gets its recorded bits where it has none yet (whatever they
// are: 000 included); a file without bits holding a strict start of the
// copy, or nothing, is taken out and, judged again where it was taken,
// removed (named in `notices`: it holds no byte the store lacks); anything
// else is the user's and stays at its name. Where the name is then free,
// the version the killed rollback took out of it goes back there. The
// newest entry is judged first: it is what last stood at the name. An
// entry a kill or crash cut short, and a path the session holds copies
// for that no entry names (with_older_replaced), are judged only where a
// file without bits stands there, and a free name there is not filled.
Result<void, BackupError> take_away_left_made(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out,
                                              base::FileOps& ops, SessionCopies& copies,
                                              std::vector<std::string>& notices) {
  MovedAsideFolder& aside = take_out.aside();
  for (RestoreTemporaries::LeftMade& left : with_older_replaced(temporaries, workspace, copies)) {
    // One judgement per file: a record names a file twice where it adds
    // where the version it replaced is kept (that entry, the newest whole
    // one, is judged, with the place of that version wherever an entry
    // gives it); an entry cut short counts only where no whole one names
    // the file.
    {
      std::vector<RestoreTemporaries::Made> once;
      std::unordered_map<std::string, std::size_t> at;
      for (auto made = left.files.rbegin(); made != left.files.rend(); ++made) {
        const auto [found, fresh] = at.try_emplace(made->relative, once.size());
        if (fresh) {
          once.push_back(std::move(*made));
          continue;
        }
        RestoreTemporaries::Made& kept = once[found->second];
        if (kept.cut && !made->cut) {
          std::string replaced = std::move(kept.replaced);
          kept = std::move(*made);
          if (kept.replaced.empty()) kept.replaced = std::move(replaced);
        } else if (kept.replaced.empty()) {
          kept.replaced = made->replaced;
        }
      }
      std::reverse(once.begin(), once.end());
      left.files = std::move(once);
    }
    for (auto made = left.files.rbegin(); made != left.files.rend(); ++made) {
      const std::filesystem::path shown = workspace.shown(made->relative);
      workspace.forget_held();
      auto parent = workspace.parent_of(shown, /*create=*/false);
      if (!parent) continue;
      const int dir = parent->dir.get();
      const std::string& name = parent->name;
      const std::string said =
          path_text(shown) + ": a rollback that was stopped was to put the file back here";
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A path no entry names was never freed by that rollback: a free
        // name there is the user's doing.
        if (errno == ENOENT && !made->unnamed &&
            put_replaced_back(left, *made, dir, name, shown, ops, aside.lacks())) {
          notices.push_back(said + "; the version that was there is back at its name");
        }
        continue;
      }
      const bool no_bits = S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0;
      // Nothing to judge by (no copy: an older build's record of a version
      // going back, or a copy gone): whatever stands there stays, and one
      // without bits is named. An entry cut short is judged only where a
      // file without bits stands, against the copy it names where whole,
      // else against each copy its session holds for the path.
      base::UniqueFd copy;
      if (made->cut) {
        if (!no_bits) continue;
        const std::vector<std::string> sources = made->source.empty()
                                                     ? copies.of(left.session, path_text(shown))
                                                     : std::vector<std::string>{made->source};
        for (const std::string& source : sources) {
          base::UniqueFd candidate = open_in_session(left.session, source);
          struct stat found;
          const base::UniqueFd probe =
              candidate.valid() ? open_to_judge(dir, name, found) : base::UniqueFd();
          if (probe.valid() && judge_made(probe.get(), candidate.get()) != MadeContent::kOther) {
            copy = std::move(candidate);
            break;
          }
        }
      } else {
        copy = open_in_session(left.session, made->source);
      }
      base::UniqueFd file = copy.valid() ? open_to_judge(dir, name, st) : base::UniqueFd();
      if (!file.valid()) {
        if (no_bits) notices.push_back(kept_without_bits(shown, st));
        continue;
      }
      const MadeContent content = judge_made(file.get(), copy.get());
      if (content == MadeContent::kWhole) {
        if ((st.st_mode & 07777) == 0) {
          struct stat bits = st;
          struct stat copy_st;
          if (made->bits_of_copy) {
            // An older build's record: the copy's bits, as it gave them.
            if (::fstat(copy.get(), &copy_st) != 0) {
              notices.push_back(kept_without_bits(shown, st));
              continue;
            }
            bits.st_mode = copy_st.st_mode;
            bits.st_uid = copy_st.st_uid;
            bits.st_gid = copy_st.st_gid;
          } else {
            bits.st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | made->mode;
            bits.st_uid = made->uid;
            bits.st_gid = made->gid;
          }
          keep_owner_and_mode(file.get(), bits, base::posix_file_ops());
        }
        continue;
      }
      file.reset();
      if (content == MadeContent::kOther) {
        // The user's (a privileged write into the file being made, say):
        // it stays, and where it has no bits the answer says so.
        if (no_bits) notices.push_back(kept_without_bits(shown, st));
        continue;
      }
      // Taken out first, and judged again where it was taken.
      take_out.judged(shown);
      auto held = aside.hold(dir, name, made->relative, path_text(shown), /*link=*/false);
      if (!held) {
        if (held.error().os_error == ENOENT) continue;
        return Err(std::move(held).error());
      }
      held->name_is_its_own = true;
      struct stat taken;
      const base::UniqueFd judged = open_to_judge(held->dir->get(), held->name, taken);
      if (judged.valid() && judge_made(judged.get(), copy.get()) == MadeContent::kPart &&
          ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
        aside.release_holding(*held);
        const bool back = put_replaced_back(left, *made, dir, name, shown, ops, aside.lacks());
        // Whether the rollback had made it or only recorded it ahead, what
        // went held nothing but the start of the copy: that is what is said.
        notices.push_back(said +
                          "; the file found here had no permission bits and held no more "
                          "than the start of the copy (" +
                          std::to_string(taken.st_size) + " bytes), and was taken away" +
                          (back ? ", and the version that was there is back at its name" : ""));
        continue;
      }
      // Changed meanwhile: the user's, back at its name or kept aside.
      if (move_back(ops, held->dir->get(), held->name.c_str(), dir, name.c_str(),
                    /*is_folder=*/false, aside.lacks(), path_text(shown.parent_path())) == 0) {
        aside.release_holding(*held);
        continue;
      }
      auto settled = aside.settle(std::move(*held), {});
      if (!settled) return Err(std::move(settled).error());
      take_out.note(shown, *settled);
    }
    temporaries.forget_record(left.record);
  }
  workspace.forget_held();
  return {};
}

// Hands each entry other than a folder below the top of a walk to `each`,
// with the folder that holds it and its path below the top.
class FilesBelow : public base::TreeVisitor {
 public:
  using Each = std::function<void(int dir, const std::string& leaf, const std::string& relative,
                                  unsigned char type)>;
  explicit FilesBelow(Each each) : each_(std::move(each)) {}
  int entry(int folder, const std::string& name, unsigned char type) override {
    if (below_.empty()) return 0;  // the top itself
    each_(folder, name, below_.back().empty() ? name : below_.back() + "/" + name, type);
    return 0;
  }
  int entered(const std::string& name, int /*fd*/, const struct stat& /*st*/,
              std::size_t depth) override {
    if (depth == 0) {
      below_.emplace_back();
    } else {
      below_.push_back(below_.back().empty() ? name : below_.back() + "/" + name);
    }
    return 0;
  }
  int left(int /*parent*/, const std::string& /*name*/) override {
    if (!below_.empty()) below_.pop_back();
    return 0;
  }

 private:
  Each each_;
  std::vector<std::string> below_;  // the path below the top of each level
};

// Lists what killed rollbacks moved aside and never answered: every file
// in their moved-aside folders, where it was in the workspace and where
// it is (a copy cut short by the kill, "<name>.tessaron-copy", is passed
// over: what it copies is whole elsewhere; a placeholder a take made and
// never renamed over, is_placeholder, or an older build's empty one,
// older_placeholder, is the rollback's own and goes unlisted). The records
// go once listed.
void list_left_asides(const RestoreTemporaries& temporaries, WorkspaceAccess& workspace,
                      SessionCopies& copies, std::vector<MovedAside>& moved_aside) {
  for (const RestoreTemporaries::LeftAside& left : temporaries.left_asides()) {
    const std::filesystem::path folder = left.session / "moved-aside" / left.folder;
    if (left.folder.empty()) {
      temporaries.forget_record(left.record);
      continue;
    }
    // Through the budget's walk: a folder moved aside from a path of any
    // depth is listed with a few descriptors, each file judged through the
    // folder held that lists it. A walk that fails lists what it reached.
    FilesBelow files(
        [&](int dir, const std::string& leaf, const std::string& relative, unsigned char type) {
          if (relative.ends_with(".tessaron-copy")) return;
          const bool link = type == DT_LNK;
          if (link || left.older) {
            const bool placeholder =
                link ? placeholder_of(dir, leaf, left.token, left.token_cut)
                     : older_placeholder(dir, leaf, workspace, relative, left.session, copies);
            if (placeholder) {
              ::unlinkat(dir, leaf.c_str(), 0);
              return;
            }
          }
          moved_aside.push_back(MovedAside{workspace.shown(relative), folder / relative});
        });
    (void)base::walk_tree_at(AT_FDCWD, folder.native(), files);
    temporaries.forget_record(left.record);
  }
  workspace.forget_held();
}

}  // namespace

void record_folders(MovedAsideFolder& aside, const RestoreTemporaries& temporaries) {
  aside.record_holdings_with(HoldingRecorder{
      [&temporaries](int dir_fd, const std::string& relative_dir, const std::string& name,
                     const std::string& token) {
        return temporaries.record_holding(dir_fd, relative_dir, name, token);
      },
      [&temporaries](const std::string& record) { temporaries.forget_record(record); },
      [&temporaries](const std::string& folder, const std::string& token) {
        return temporaries.record_aside(folder, token);
      }});
}

Result<void, BackupError> recover_what_was_left(const RestoreTemporaries& temporaries,
                                                WorkspaceAccess& workspace, TakeOut& take_out,
                                                base::FileOps& ops, RestoreResult& result,
                                                bool by_name) {
  SessionCopies copies;
  // Each fact once, however many records or entries led to it.
  struct SayOnce {
    std::vector<std::string>& notices;
    std::size_t from;
    ~SayOnce() {
      std::set<std::string> said;
      std::erase_if(notices, [&, i = std::size_t{0}](const std::string& notice) mutable {
        return i++ >= from && !said.insert(notice).second;
      });
    }
  } say_once{result.notices, result.notices.size()};
  if (auto emptied = empty_left_holdings(temporaries, workspace, take_out, copies); !emptied) {
    return emptied;
  }
  if (auto taken =
          take_away_left_made(temporaries, workspace, take_out, ops, copies, result.notices);
      !taken) {
    return taken;
  }
  list_left_asides(temporaries, workspace, copies, result.moved_aside);
  if (by_name) {
    remove_left_temporaries(temporaries.session_dir(), take_out, copies);
  }
  return {};
}

const SessionCopies::ByPath& SessionCopies::all(const std::filesystem::path& session) {
  const auto [found, fresh] = sessions_.try_emplace(session);
  if (!fresh) return found->second;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(session, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string turn = it->path().filename().string();
    if (!turn.starts_with("turn-")) continue;
    auto manifest = read_manifest(it->path());
    if (!manifest) continue;
    for (const Change& change : manifest->changes) {
      std::vector<std::string>& held = found->second[change.path];
      if (change.op == ChangeOp::kModify && change.backup) {
        held.push_back(turn + "/" + *change.backup);
      }
    }
  }
  return found->second;
}

const std::vector<std::string>& SessionCopies::of(const std::filesystem::path& session,
                                                  const std::string& path) {
  static const std::vector<std::string> kNone;
  const ByPath& held = all(session);
  const auto found = held.find(path);
  return found == held.end() ? kNone : found->second;
}

bool starts_a_copy(int file, const struct stat& st, const std::filesystem::path& session,
                   const std::vector<std::string>& copies) {
  for (const std::string& below : copies) {
    const base::UniqueFd copy = open_in_session(session, below);
    struct stat copy_st;
    if (copy.valid() && ::fstat(copy.get(), &copy_st) == 0 && S_ISREG(copy_st.st_mode) &&
        st.st_size <= copy_st.st_size && holds_a_start_of(file, st.st_size, copy.get())) {
      return true;
    }
  }
  return false;
}

namespace {

// The process id in a temporary's name ("<stem>.tessaron-restore.<pid>.<16
// hex digits>.tmp", the form of every build), or none for any other name.
std::optional<pid_t> temporary_pid(std::string_view name) {
  constexpr std::string_view kTag = ".tessaron-restore.";
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kRandom = 16;
  if (!name.ends_with(kEnd)) return std::nullopt;
  name.remove_suffix(kEnd.size());
  if (name.size() < kRandom + 1) return std::nullopt;
  for (const char c : name.substr(name.size() - kRandom)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  name.remove_suffix(kRandom);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  const std::size_t tag = name.rfind(kTag);
  if (tag == std::string_view::npos || tag == 0) return std::nullopt;
  const std::string_view digits = name.substr(tag + kTag.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// When process `pid` started, in seconds since the epoch (its start in
// clock ticks since boot, and the boot time); none where it cannot be read.
std::optional<long long> started_at(pid_t pid) {
  const unsigned long long ticks = process_start_time(std::to_string(pid));
  if (ticks == 0) return std::nullopt;
  base::UniqueFd fd(base::open_at(AT_FDCWD, "/proc/stat", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  const auto system = base::read_capped(fd.get(), 64 * 1024);
  if (!system) return std::nullopt;
  const std::size_t btime = system->find("\nbtime ");
  if (btime == std::string::npos) return std::nullopt;
  const char* from = system->data() + btime + 7;
  long long boot = 0;
  if (std::from_chars(from, system->data() + system->size(), boot).ec != std::errc()) {
    return std::nullopt;
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return boot + static_cast<long long>(ticks / static_cast<unsigned long long>(per_second));
}

// Whether process `pid` may still be writing the file `st`: it runs, and
// did not start after the file was last written (a pid is handed out
// again: a server restarted as pid 1 of a container). One whose start
// cannot be read may.
bool writer_may_run(pid_t pid, const struct stat& st) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const std::optional<long long> started = started_at(pid);
  // The boot time is given in whole seconds: a second's margin.
  return !started || *started <= static_cast<long long>(st.st_mtim.tv_sec) + 1;
}

}  // namespace

void remove_left_temporaries(const std::filesystem::path& session, TakeOut& take_out,
                             SessionCopies& copies) {
  WorkspaceAccess& workspace = take_out.workspace();
  MovedAsideFolder& aside = take_out.aside();
  // Each folder the sessions' manifests name a file in: one such file (to
  // reach the folder by), and the copies held for its files, by session.
  struct Folder {
    std::string a_file;
    std::vector<std::pair<std::filesystem::path, std::string>> copies;
  };
  std::map<std::string, Folder> folders;
  const std::filesystem::path sessions = session.parent_path();
  each_recorded_path(
      sessions, workspace, copies,
      [&](const std::filesystem::path& in, const std::string& relative,
          const std::vector<std::string>& held) {
        if (held.empty()) return;
        const std::size_t slash = relative.rfind('/');
        Folder& folder =
            folders[slash == std::string::npos ? std::string() : relative.substr(0, slash)];
        if (folder.a_file.empty()) folder.a_file = relative;
        for (const std::string& below : held) folder.copies.emplace_back(in, below);
      });
  auto holds_a_start = [](int file, const struct stat& st, const Folder& folder) {
    for (const auto& [in, below] : folder.copies) {
      if (starts_a_copy(file, st, in, {below})) return true;
    }
    return false;
  };
  for (const auto& [relative_dir, folder] : folders) {
    workspace.forget_held();
    auto parent = workspace.parent_of(workspace.shown(folder.a_file), /*create=*/false);
    if (!parent) continue;
    const int dir = parent->dir.get();
    for (const std::string& name : names_in(dir)) {
      const std::optional<pid_t> pid = temporary_pid(name);
      if (!pid) continue;
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_nlink != 1 || writer_may_run(*pid, st)) {
        continue;
      }
      {
        struct stat judged;
        const base::UniqueFd file = open_to_judge(dir, name, judged);
        if (!file.valid() || !holds_a_start(file.get(), judged, folder)) continue;
      }
      // Taken out first, and judged again where it was taken: what goes is
      // what was judged.
      const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
      const std::filesystem::path shown = workspace.shown(relative);
      auto held = aside.hold(dir, name, relative, path_text(shown), /*link=*/false);
      if (!held) continue;
      held->name_is_its_own = true;
      struct stat taken;
      const base::UniqueFd file = open_to_judge(held->dir->get(), held->name, taken);
      if (file.valid() && holds_a_start(file.get(), taken, folder) &&
          ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
        aside.release_holding(*held);
        continue;
      }
      // Written to meanwhile: back at its name, as it was, or, where the
      // name was taken again, kept aside and listed.
      if (move_back(aside.ops(), held->dir->get(), held->name.c_str(), dir, name.c_str(),
                    /*is_folder=*/false, aside.lacks(), path_text(shown.parent_path())) == 0) {
        aside.release_holding(*held);
        continue;
      }
      if (auto settled = aside.settle(std::move(*held), {})) take_out.note(shown, *settled);
    }
  }
  workspace.forget_held();
}

}  // namespace tessaron::tools::backup
