#pragma once

// The content-addressed image store: one directory per conversation under the
// images root, files named by the SHA-256 of their bytes and an extension
// from the media type, and references "tessaron-image://<conversation>/<file>".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "session/errors.h"

namespace tessaron::session {

inline constexpr std::string_view kImageRefPrefix = "tessaron-image://";

// ".gif", ".jpg", ".webp" for exactly "image/gif", "image/jpeg",
// "image/webp"; ".png" for anything else.
std::string_view ext_for_media_type(std::string_view media_type);

// kImageRefPrefix + conversation + "/" + file name.
std::string build_image_ref(std::string_view conversation, std::string_view file_name);

struct ImageStoreOptions {
  // Whether a reference without the prefix may name any file as a path.
  // When off, only prefixed references are read, and only when the file
  // they name lies under the images root once links are resolved.
  bool allow_plain_paths = true;
  base::FileOps* file_ops = &base::posix_file_ops();
};

// An image file given to a conversation of its own (ImageStore::adopt).
struct AdoptedImage {
  // The reference of the conversation's file.
  std::string ref;
  // The file, when this call created it (and undoing it removes it).
  std::optional<std::filesystem::path> created;
};

// A cheap value: the images root and the options.
class ImageStore {
 public:
  // `root` when given, else the default (see images_root_or_default).
  static ImageStore open(const std::optional<std::filesystem::path>& root,
                         ImageStoreOptions options = {});

  const std::filesystem::path& root() const { return root_; }
  const ImageStoreOptions& options() const { return options_; }

  // The root joined with the id's file stem (the root itself for "").
  std::filesystem::path conversation_dir(std::string_view conversation_id) const;

  // The file a reference names. Text without the prefix (or shorter than
  // it) is returned unchanged as a path, unless it holds a NUL byte
  // (kInvalidRef: the system would open the text before it). Otherwise the rest must be
  // "<conversation>/<file>", both parts non-empty, made of ASCII letters,
  // digits, ".", "-" and "_", and neither "." nor ".."; anything else is
  // kInvalidRef with the whole text. Touches no file.
  base::Result<std::filesystem::path, ImageStoreError> resolve_ref(std::string_view ref) const;

  // The bytes a stored reference names, for re-attaching an image: the
  // reference resolved as above (plain paths only when the options allow;
  // otherwise, and for every prefixed reference then, the file must lie
  // under the images root once links are resolved), then read whole
  // (read_whole_file): a regular file of at most kMaxImageFileBytes, counted
  // by the bytes read. Any file may stand where a reference points (a link to
  // /proc/self/pagemap reports size 0 and reads on for hundreds of GiB, a
  // FIFO would block the open), so anything else is kIo "file is larger
  // than 67108864 bytes" or "not a regular file". kInvalidRef or kIo.
  base::Result<std::string, ImageStoreError> read_ref(std::string_view ref) const;

  // Creates the conversation directory, decodes the strict base64 `data`,
  // writes the bytes atomically to "<sha256 hex><extension>" and returns
  // the reference. An id whose stem is empty is refused (kIo "empty
  // conversation id"), and so is every image while libcrypto cannot be
  // loaded (kIo with the loader's error, nothing created). Stops before the
  // next file operation once `stop` is requested (kIo "cancelled").
  base::Result<std::string, ImageStoreError> save(std::string_view conversation_id,
                                                  std::string_view media_type,
                                                  std::string_view data,
                                                  std::stop_token stop = {}) const;

  // Gives conversation `conversation_id` its own file of the image that the
  // prefixed reference `ref` names, so that removing the conversation the
  // reference names leaves it whole. The file is a hard link where the file
  // system allows one, else a copy written atomically; a file of that name
  // already there is taken as it is (names are digests of the content).
  // Nullopt, and nothing made, when `ref` is not a reference this store
  // would read, names a file of that conversation already, or its file is
  // missing: there is nothing to keep. kIo when the directory or the copy
  // cannot be made, or the file cannot be read. Every directory it creates
  // is appended to `made_dirs` when given, parents first, whether or not it
  // then fails, for the caller's undo.
  base::Result<std::optional<AdoptedImage>, ImageStoreError> adopt(
      std::string_view ref, std::string_view conversation_id,
      std::vector<std::filesystem::path>* made_dirs = nullptr) const;

  // Removes the conversation directory with everything in it; a missing one
  // is success; an empty stem is refused as in save, and so is every id
  // while the root is one that no directory may be removed below
  // (is_unsafe_removal_root: "/", the home directory or one of its
  // ancestors), with kIo "unsafe images_dir"; nothing is removed then.
  base::Result<void, ImageStoreError> delete_conversation(std::string_view conversation_id,
                                                          std::stop_token stop = {}) const;

 private:
  ImageStore(std::filesystem::path root, ImageStoreOptions options)
      : root_(std::move(root)), options_(options) {}

  // The file a stored reference may be read from (see read_ref), before
  // it is read.
  base::Result<std::filesystem::path, ImageStoreError> readable_path(std::string_view ref) const;

  std::filesystem::path root_;
  ImageStoreOptions options_;
};

}  // namespace tessaron::session
