#pragma once

// A session store over a private directory with a recording deletion seam.

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/store.h"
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

}  // namespace tessaron::session::test
