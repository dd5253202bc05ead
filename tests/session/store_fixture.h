#pragma once

// A session store over a private directory with a recording deletion seam,
// and what its tests read back from the files it writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "session/deletion.h"
#include "session/store.h"
#include "support/locking_child.h"
#include "support/temp_dir.h"

namespace tessaron::session::test {

// Deletion as the store sees it: a set of pending ids, recorded calls.
class FakeDeletion final : public DeletionSeam {
 public:
  base::Result<std::set<std::string>, SessionError> hidden_session_ids() override {
    std::lock_guard lock(mu);
    if (failure) return base::Err(*failure);
    return pending;
  }
  base::Result<void, SessionError> ensure_session_not_deleted(const std::string& id) override {
    std::lock_guard lock(mu);
    checked.push_back(id);
    if (failure) return base::Err(*failure);
    if (pending.contains(id)) return base::Err(SessionError::pending_deletion(id));
    return {};
  }
  void reconcile_all(std::stop_token) override {
    std::lock_guard lock(mu);
    ++passes;
  }

  std::mutex mu;
  std::set<std::string> pending;
  std::optional<SessionError> failure;
  std::vector<std::string> checked;
  int passes = 0;
};

// The lines of a log's text, without their line feeds; a last line without
// one is kept.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The text of every message a load of `id` gives, each a user message of
// plain text (a failed load fails the test and gives none).
inline std::vector<std::string> user_texts(const SessionStore& store, const std::string& id) {
  std::vector<std::string> out;
  auto loaded = store.load(id);
  EXPECT_TRUE(loaded) << loaded.error().text();
  if (!loaded) return out;
  for (const ai::Message& m : *loaded) {
    out.push_back(std::get<std::string>(std::get<ai::Message::User>(m.value).content.value));
  }
  return out;
}

struct StoreFixture {
  tessaron::test::TempDir dir{"session"};
  std::shared_ptr<FakeDeletion> deletion = std::make_shared<FakeDeletion>();
  StoreServices services = make_services();

  StoreServices make_services() {
    StoreServices s;
    s.deletion = [d = deletion](const std::filesystem::path&, const std::filesystem::path&) {
      return d;
    };
    return s;
  }
  std::filesystem::path sessions() const { return dir.path() / "sessions"; }
  std::filesystem::path images() const { return dir.path() / "images"; }
  SessionStore store() const { return SessionStore::open(sessions(), images(), services); }
};

using tessaron::test::LockingChild;

// The store with deletion as the runtime runs it, on a fake clock. A
// processor that a deletion starts runs at once on the deleting thread, or
// waits in `processors` until the test runs it.
struct RuntimeDeletionFixture : StoreFixture {
  enum class Processors { kAtOnce, kWhenRun };

  void use_runtime_deletion(Processors run) {
    DeletionServices d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    if (run == Processors::kAtOnce) {
      d.spawn = [](std::function<void(std::stop_token)> task) { task({}); };
    } else {
      d.spawn = [this](std::function<void(std::stop_token)> task) {
        processors.push_back([task = std::move(task)] { task({}); });
      };
    }
    services.deletion = deletion_factory(d);
  }

  base::FakeClock clock;
  base::FakeSleeper sleeper{&clock};
  std::vector<std::function<void()>> processors;
};

// A file system whose lock that another holds runs `on_blocked` once,
// while this one waits (a test lets the other process go there).
class BlockedLock final : public base::FileOps {
 public:
  int flock(int fd, int operation) override {
    const int done = base::FileOps::flock(fd, operation);
    if (done != 0 && errno == EWOULDBLOCK && on_blocked) {
      const int error = errno;
      std::exchange(on_blocked, nullptr)();
      errno = error;
    }
    return done;
  }
  std::function<void()> on_blocked;
};

}  // namespace tessaron::session::test
