/*
 * Reduces a record line to its std::hash value and its byte length.
 */
#include "session/message_fingerprint.h"

#include <functional>

namespace tessaron::session {

MessageFingerprint record_line_fingerprint(std::string_view line) {
  return {std::hash<std::string_view>{}(line), line.size()};
}

}  // namespace tessaron::session
