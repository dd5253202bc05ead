#include "core/chat/chat_log.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tessaron::core::chat {

namespace {

bool says_deleted(const session::SessionError& error) {
  return error.kind == session::SessionErrorKind::kDeleted ||
         error.kind == session::SessionErrorKind::kPendingDeletion;
}

}  // namespace

ChatLog::ChatLog(const session::SessionStore& store, std::string session_id, bool persist)
    : store_(store), session_id_(std::move(session_id)), persist_(persist) {}

base::Result<std::vector<ai::Message>, session::SessionError> ChatLog::open(bool load_history,
                                                                            std::stop_token stop) {
  if (!persist_) {
    // The run begins before it reads: a deletion after this is its own.
    begin_run();
    if (!load_history) return std::vector<ai::Message>{};
    return store_.load(session_id_);
  }
  session::LoadedHistory history;
  auto bound = store_.bind_log(session_id_, std::move(stop), load_history ? &history : nullptr);
  if (!bound) {
    if (load_history) return base::Err(std::move(bound).error());
    bind_failure_ = std::move(bound).error();
    begin_run();
    return std::vector<ai::Message>{};
  }
  *binding_ = std::move(*bound);
  // No log to hold: the run holds its record instead. It read nothing a
  // deletion before this could take.
  if (!binding_->bound()) begin_run();
  fingerprints_ = std::move(history.fingerprints);
  return std::move(history.messages);
}

void ChatLog::begin_run() {
  auto mark = store_.begin_run(session_id_);
  if (!mark) {
    run_failure_ = std::move(mark).error();
    return;
  }
  binding_->keep_run_mark(std::move(*mark));
}

// The messages are handed to the store where they are: a turn's reply may be
// many megabytes, and the store serialises it once more already.
base::Result<void, session::SessionError> ChatLog::write(std::span<const ai::Message> messages,
                                                         std::stop_token stop) {
  if (bind_failure_) return base::Err(*bind_failure_);
  // Without its record a run that holds no log cannot know of a deletion
  // once its tombstone is gone: it makes no log.
  if (run_failure_ && !binding_->bound()) return base::Err(*run_failure_);
  auto written =
      store_.append_all_bound(session_id_, *binding_, messages, std::move(stop), &fingerprints_);
  if (!written) return base::Err(std::move(written).error());
  return {};
}

void ChatLog::note_failure(session::SessionError error) {
  if (says_deleted(error)) deleted_ = true;
  failure_ = std::move(error);
}

base::Result<void, session::SessionError> ChatLog::store_prompt(const ai::Message& prompt,
                                                                std::stop_token stop) {
  if (!persist_) return {};
  return write(std::span(&prompt, 1), std::move(stop));
}

void ChatLog::store_turn(std::span<const ai::Message> messages) {
  if (!persist_ || failure_ || messages.empty()) return;
  if (auto written = write(messages); !written) {
    note_failure(std::move(written).error());
    return;
  }
  stored_ += messages.size();
}

std::optional<session::SessionError> ChatLog::finish(std::span<const ai::Message> added,
                                                     const std::optional<ai::Message>& extra) {
  if (!persist_ || deleted_) return failure_;
  std::span<const ai::Message> rest = added.subspan(std::min(stored_, added.size()));
  // Only a fallback reply, which must land in the same append, needs the
  // messages gathered in a list of their own.
  std::vector<ai::Message> with_extra;
  if (extra) {
    with_extra.reserve(rest.size() + 1);
    with_extra.assign(rest.begin(), rest.end());
    with_extra.push_back(*extra);
    rest = with_extra;
  }
  if (rest.empty()) return failure_;
  if (auto written = write(rest); !written) {
    note_failure(std::move(written).error());
    return failure_;
  }
  stored_ = added.size();
  failure_.reset();
  return std::nullopt;
}

std::optional<session::SessionError> ChatLog::save_compaction(
    const session::CompactionData& record) {
  if (!persist_ || failure_) return failure_;
  if (auto saved = store_.save_compaction_bound(session_id_, *binding_, record, fingerprints_);
      !saved) {
    note_failure(std::move(saved).error());
    return failure_;
  }
  return std::nullopt;
}

}  // namespace tessaron::core::chat
