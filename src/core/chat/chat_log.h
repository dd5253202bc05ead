#pragma once

// What one chat writes to its session: the prompt before the run, each
// turn's messages as the turn ends (so a process that ends mid-run loses at
// most the turn in flight), what is left and the compaction record at the
// end.
//
// A chat's writes are bound to the log it began with (session::LogBinding):
// the log there when the chat was set up, or, when there was none, the log
// its first write creates. The chat binds before anything it reads or runs
// (its history, its hooks), and reads its history from the very file bound,
// so a session deleted and made again meanwhile is never taken for its own. A session deleted while
// the chat runs is never written again, whether or not its deletion intent is still there, nor is
// a new session that took its id meanwhile: those writes fail with
// "Session '{id}' was deleted". A chat that holds no log (it stores
// nothing, or its session has none yet) holds its run's record instead
// (session/run_mark.h), made as it begins: once a deletion wrote into it,
// its first write makes no log ("Session '{id}' was deleted"), however
// long after the deletion's tombstone is gone. A log replaced whole meanwhile (an edit, a
// message deleted, every message deleted, record ids filled in) is still
// the session's and is written to (see session::LogBinding).
//
// The compaction record is saved only over the messages it was made from as
// the log holds them then (SessionStore::save_compaction_bound): the chat
// keeps the fingerprint of each message's line, taken once as the history
// is read and as each message is written.
//
// Not thread-safe: the chat's thread uses it, from the agent loop's turn
// callback and then from the closing. The store must outlive it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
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
  // `persist` false: nothing is written and every write succeeds. Binds
  // nothing yet (see open).
  ChatLog(const session::SessionStore& store, std::string session_id, bool persist);

  // Binds to the session's log as it is now (when persisting) and, with
  // `load_history`, gives the stored history, read from the file bound (or
  // by SessionStore::load when not persisting); an empty list without it.
  // Call once, before anything else of the chat reads or runs. Binding
  // waits for both locks of the log (its holder may be another process);
  // this wait and every later one of the chat share the store's one limit
  // (session::LockBudget). `stop` (the chat's cancellation) ends the wait.
  // A failure to bind is returned when the history was asked for, else it
  // is the first write's.
  base::Result<std::vector<ai::Message>, session::SessionError> open(bool load_history,
                                                                     std::stop_token stop);

  // The prompt, before the run; the caller fails the chat on an error.
  // `stop` (the chat's cancellation) ends a wait for the log's lock. The
  // later writes wait for it to its bound whatever happens: a cancelled
  // run still stores what it made.
  base::Result<void, session::SessionError> store_prompt(const ai::Message& prompt,
                                                         std::stop_token stop = {});

  // One turn's messages, in the order the run added them. After a failed
  // write they are held back (never written out of order) for finish().
  void store_turn(std::span<const ai::Message> messages);

  // Writes, in one append, the messages of `added` (every message the run
  // added) past those store_turn stored, then `extra` (a fallback reply).
  // Returns the failure when a write of the chat failed and this one did
  // not make up for it; nothing once the chat found its session deleted.
  std::optional<session::SessionError> finish(std::span<const ai::Message> added,
                                              const std::optional<ai::Message>& extra);

  // The run's compaction record, whose count indexes the input history
  // (the stored history read by open, then the prompt) followed by the run's
  // messages, only beside the bound log and only while that log still holds
  // those messages as this chat read and wrote them (else it is dropped with
  // a warning, and that is no failure). Writes nothing after a failed
  // finish(): the record's count covers the messages that failed.
  std::optional<session::SessionError> save_compaction(const session::CompactionData& record);

  // The log the chat's writes are bound to (it follows their rebinding),
  // for what the chat's tools ask of its session from other threads
  // (core/session_standing.h).
  std::shared_ptr<const session::LogBinding> binding() const { return binding_; }
  // Why the run, holding no log, has no record of its own
  // (SessionStore::begin_run), if so.
  const std::optional<session::SessionError>& run_failure() const { return run_failure_; }

 private:
  base::Result<void, session::SessionError> write(std::span<const ai::Message> messages,
                                                  std::stop_token stop = {});
  void note_failure(session::SessionError error);
  // Makes the record of a run that holds no log (SessionStore::begin_run),
  // kept with the binding, or notes why not.
  void begin_run();

  const session::SessionStore& store_;
  std::string session_id_;
  bool persist_;
  std::shared_ptr<session::LogBinding> binding_ = std::make_shared<session::LogBinding>();
  // Why the log could not be bound at the start.
  std::optional<session::SessionError> bind_failure_;
  // Why the run's record could not be made.
  std::optional<session::SessionError> run_failure_;
  // The fingerprints of the log's messages as this chat read and wrote
  // them, in the log's order.
  std::vector<session::MessageFingerprint> fingerprints_;
  // Leading messages of the run's added ones that are stored.
  std::size_t stored_ = 0;
  // The last failed write, until a later one makes up for it.
  std::optional<session::SessionError> failure_;
  // The session was found deleted: nothing more is written.
  bool deleted_ = false;
};

}  // namespace tessaron::core::chat
