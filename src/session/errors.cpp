/*
 * Builds the display texts of session store and image store errors, a fixed prefix chosen by
 * `kind` plus the carried detail, and supplies the errno wording that SessionError::io_errno
 * stores as that detail.
 */
#include "session/errors.h"

#include <cstring>

namespace tessaron::session {

std::string ImageStoreError::text() const {
  switch (kind) {
    case ImageStoreErrorKind::kIo:
      return "IO error: " + detail;
    case ImageStoreErrorKind::kBase64Decode:
      return "Base64 decode error: " + detail;
    case ImageStoreErrorKind::kInvalidRef:
      return "Invalid image ref: " + detail;
  }
  // Reached only when `kind` holds no named enumerator, since each case returns.
  return "IO error: " + detail;
}

std::string SessionError::text() const {
  switch (kind) {
    case SessionErrorKind::kIo:
      return "IO error: " + detail;
    case SessionErrorKind::kDelete:
      return "Delete error: " + detail;
    case SessionErrorKind::kImageStore:
      // SessionError::image stores finished text in `detail`, so prefixes stack: "Image store
      // error: Invalid image ref: x".
      return "Image store error: " + detail;
    case SessionErrorKind::kSerialize:
      return "Serialize error: " + detail;
    case SessionErrorKind::kDeserialize:
      return "Deserialize error: " + detail;
    case SessionErrorKind::kIndexOutOfBounds:
      // Index 5 with length 3 gives "Index 5 out of bounds (len=3)"; `detail` is ignored.
      return "Index " + std::to_string(index) + " out of bounds (len=" + std::to_string(length) +
             ")";
    case SessionErrorKind::kPendingDeletion:
      return "Session '" + detail + "' is pending deletion";
    case SessionErrorKind::kDeleted:
      return "Session '" + detail + "' was deleted";
    case SessionErrorKind::kLocked:
      return "Session '" + detail + "' is locked by another process";
    case SessionErrorKind::kNameTooLong:
      return "IO error: File name too long: " + detail;
  }
  return "IO error: " + detail;
}

std::string os_error_text(int error_number) {
  // The result may point into this local array, so returning std::string copies it in time.
  char buffer[256];
  // The GNU strerror_r returns the text, possibly not in `buffer`.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace tessaron::session
