#pragma once

// What one chat writes to its session: the prompt before the run, each
// turn's messages as the turn ends (so a process that ends mid-run loses at
// most the turn in flight), what is left and the compaction record at the
// end.
//
// A session deleted while the chat runs is never written again, whether or
// not its deletion intent is still there: the chat creates the log at most
// once (its first write, when the log was not there at the start), and every
// other write goes only to a log that is still there
// (SessionStore::append_all_existing). A log replaced whole meanwhile (an
// edit, a message deleted) is still the session's and is written to.
//
// Not thread-safe: the chat's thread uses it, from the agent loop's turn
// callback and then from the closing. The store must outlive it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/message.h"
#include "base/result.h"
#include "session/errors.h"
#include "session/store.h"
#include "session/types.h"

namespace tessaron::core::chat {

class ChatLog {
 public:
  // `persist` false: nothing is written and every write succeeds. Otherwise
  // looks whether the session's log is there now.
  ChatLog(const session::SessionStore& store, std::string session_id, bool persist);

  // The prompt, before the run; the caller fails the chat on an error.
  base::Result<void, session::SessionError> store_prompt(const ai::Message& prompt);

  // One turn's messages, in the order the run added them. After a failed
  // write they are held back (never written out of order) for finish().
  void store_turn(std::span<const ai::Message> messages);

  // Writes, in one append, the messages of `added` (every message the run
  // added) past those store_turn stored, then `extra` (a fallback reply).
  // Returns the failure when a write of the chat failed and this one did
  // not make up for it; nothing once the chat found its session deleted.
  std::optional<session::SessionError> finish(std::span<const ai::Message> added,
                                              const std::optional<ai::Message>& extra);

  // The run's compaction record, only for a log that is still there
  // (SessionStore::save_compaction_existing). Writes nothing after a failed
  // finish(): the record's count covers the messages that failed.
  std::optional<session::SessionError> save_compaction(const session::CompactionData& record);

 private:
  base::Result<void, session::SessionError> write(std::span<const ai::Message> messages);
  void note_failure(session::SessionError error);

  const session::SessionStore& store_;
  std::string session_id_;
  bool persist_;
  // The log was not there at the start and no write has been made since.
  bool may_create_ = false;
  // Leading messages of the run's added ones that are stored.
  std::size_t stored_ = 0;
  // The last failed write, until a later one makes up for it.
  std::optional<session::SessionError> failure_;
  // The session was found deleted: nothing more is written.
  bool deleted_ = false;
};

}  // namespace tessaron::core::chat
