#include "session/message_fingerprint.h"

#include <functional>
#include <string>

namespace tessaron::session {

MessageFingerprint message_fingerprint(const ai::Message& message) {
  const std::string text = ai::to_json(message).dump();
  return {std::hash<std::string>{}(text), text.size()};
}

}  // namespace tessaron::session
