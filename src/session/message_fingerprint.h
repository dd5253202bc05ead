#pragma once

// A short stand-in for one message, to tell whether a log still holds the
// messages something was made from (a compaction summary) without keeping
// copies of them.

#include <cstddef>

#include "ai/message.h"

namespace tessaron::session {

struct MessageFingerprint {
  std::size_t hash = 0;
  std::size_t length = 0;

  bool operator==(const MessageFingerprint&) const = default;
};

// The fingerprint of the message's JSON form: equal for messages that are
// equal as the store's readers hand them out; different ones collide only by
// chance of a 64-bit hash and equal lengths. Within one process.
MessageFingerprint message_fingerprint(const ai::Message& message);

}  // namespace tessaron::session
