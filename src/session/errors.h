#pragma once

// The errors of the session store and of the image store. Their display
// texts reach clients unchanged as the message of a failed request.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron::session {

enum class ImageStoreErrorKind { kIo, kBase64Decode, kInvalidRef };

// A failure of the image store. `detail` is the operating system's text, the
// decoder's text or the rejected reference.
struct ImageStoreError {
  ImageStoreErrorKind kind = ImageStoreErrorKind::kIo;
  std::string detail;

  static ImageStoreError io(std::string detail) {
    return {ImageStoreErrorKind::kIo, std::move(detail)};
  }
  static ImageStoreError invalid_ref(std::string ref) {
    return {ImageStoreErrorKind::kInvalidRef, std::move(ref)};
  }

  // "IO error: {}", "Base64 decode error: {}" or "Invalid image ref: {}".
  std::string text() const;
};

enum class SessionErrorKind {
  kIo,
  kDelete,
  kImageStore,
  kSerialize,
  kDeserialize,
  kIndexOutOfBounds,
  kPendingDeletion,
  kDeleted,
  kLocked,
  kNameTooLong,
};

// A failure of a session store operation. `detail` is the carried text (the
// operating system's, the deletion's, the image store's display text, the
// JSON reader's or writer's, or the session id); `index` and `length` are
// used by kIndexOutOfBounds only. kDeleted is a session whose log is gone,
// or replaced by another session's, although the writer knew it (see
// LogBinding). kLocked is a session whose log another process kept locked
// for longer than a request waits (kLogLockWait). kNameTooLong is an id
// some name of whose files would not fit the folder (check_names_fit);
// `detail` says which limit.
struct SessionError {
  SessionErrorKind kind = SessionErrorKind::kIo;
  std::string detail;
  std::uint64_t index = 0;
  std::uint64_t length = 0;

  static SessionError io(std::string detail) { return {SessionErrorKind::kIo, std::move(detail)}; }
  // io() with the operating system's text for `error_number`.
  static SessionError io_errno(int error_number);
  // A wait ended by its caller's cancellation: "IO error: cancelled".
  static SessionError cancelled() { return io("cancelled"); }
  static SessionError deletion(std::string detail) {
    return {SessionErrorKind::kDelete, std::move(detail)};
  }
  static SessionError image(const ImageStoreError& error) {
    return {SessionErrorKind::kImageStore, error.text()};
  }
  static SessionError serialize(std::string detail) {
    return {SessionErrorKind::kSerialize, std::move(detail)};
  }
  static SessionError deserialize(std::string detail) {
    return {SessionErrorKind::kDeserialize, std::move(detail)};
  }
  static SessionError index_out_of_bounds(std::uint64_t index, std::uint64_t length) {
    return {SessionErrorKind::kIndexOutOfBounds, {}, index, length};
  }
  static SessionError pending_deletion(std::string session_id) {
    return {SessionErrorKind::kPendingDeletion, std::move(session_id)};
  }
  static SessionError deleted(std::string session_id) {
    return {SessionErrorKind::kDeleted, std::move(session_id)};
  }
  static SessionError locked(std::string session_id) {
    return {SessionErrorKind::kLocked, std::move(session_id)};
  }
  static SessionError name_too_long(std::string detail) {
    return {SessionErrorKind::kNameTooLong, std::move(detail)};
  }

  // "IO error: {}", "Delete error: {}", "Image store error: {}",
  // "Serialize error: {}", "Deserialize error: {}",
  // "Index {} out of bounds (len={})", "Session '{}' is pending deletion",
  // "Session '{}' was deleted", "Session '{}' is locked by another process",
  // "IO error: File name too long: {}".
  std::string text() const;
};

// The reader's text for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The operating system's text for an errno value ("No such file or
// directory").
std::string os_error_text(int error_number);

inline SessionError SessionError::io_errno(int error_number) {
  return SessionError::io(os_error_text(error_number));
}

}  // namespace tessaron::session
