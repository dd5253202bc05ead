#pragma once

// The record log a writer began with (a chat, a compaction request), so
// that its late writes land in that log or nowhere: a log deleted and made
// again under the same session id is another session.
//
// A binding holds a descriptor of its log, so the log's inode cannot be
// given to another file while the binding lives: the log at the session's
// path is the bound one exactly when its device and inode are the bound
// descriptor's. A rewrite of the log (an edit, a message deleted) puts a new
// file in its place; that file is still the bound session when its first
// record carries the id of the bound log's first record (a rewrite keeps
// the leading records and their ids, a new session's first record has a
// fresh one), and the binding moves to it.
//
// Made by SessionStore::bind_log, used by the store's *_bound operations.
// Not thread-safe: one writer uses it.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace tessaron::session {

class LogBinding {
 public:
  // No log yet: the first write binds to the log it creates.
  LogBinding() = default;

  bool bound() const { return fd_.valid(); }

 private:
  friend class SessionStore;

  base::UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The id of the log's first record, once it has one.
  std::optional<std::string> first_record_id_;
};

}  // namespace tessaron::session
