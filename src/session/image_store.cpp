/*
 * Keeps decoded images in one directory per conversation below a root and turns them into
 * references and back. Text to be read passes through resolve_ref, which only parses, then
 * readable_path, which adds the check on where the file lies; read_ref and adopt both start there.
 * Directory names on the writing side come from file_stem, whose non-empty output passes
 * is_ref_part, so a reference made by save or adopt resolves here again. The store holds just a
 * root and options, so its calls share no state but the file system.
 */
#include "session/image_store.h"

#include <cerrno>
#include <system_error>

#include "base/base64.h"
#include "base/crypto_library.h"
#include "base/path_key.h"
#include "base/remove_tree.h"
#include "base/sha256.h"
#include "base/text.h"
#include "session/layout.h"

namespace tessaron::session {
namespace {

using base::Err;

// A slash, a NUL or any other byte outside the set fails, and the two dot names are refused whole,
// so joining an accepted part goes down exactly one level. "..a" passes, being an ordinary name.
bool is_ref_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (const char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ImageStoreError cancelled() { return ImageStoreError::io("cancelled"); }

}  // namespace

// The match is exact and case-sensitive: "IMAGE/GIF" gets ".png". The extension is part of the
// stored name, so the same bytes saved as two of these types make two files.
std::string_view ext_for_media_type(std::string_view media_type) {
  if (media_type == "image/gif") return ".gif";
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/webp") return ".webp";
  return ".png";
}

// Joins without checking; both parts must satisfy is_ref_part or resolve_ref will refuse the
// result.
std::string build_image_ref(std::string_view conversation, std::string_view file_name) {
  std::string ref(kImageRefPrefix);
  ref += conversation;
  ref += '/';
  ref += file_name;
  return ref;
}

ImageStore ImageStore::open(const std::optional<std::filesystem::path>& root,
                            ImageStoreOptions options) {
  return ImageStore(images_root_or_default(root), options);
}

std::filesystem::path ImageStore::conversation_dir(std::string_view conversation_id) const {
  const std::string stem = file_stem(conversation_id);
  // Joining an empty stem would add a trailing slash to the root. The methods that write or remove
  // test for the empty stem themselves, since there the root must not stand for one conversation.
  if (stem.empty()) return root_;
  return root_ / stem;
}

base::Result<std::filesystem::path, ImageStoreError> ImageStore::resolve_ref(
    std::string_view ref) const {
  if (ref.size() < kImageRefPrefix.size() ||
      ref.substr(0, kImageRefPrefix.size()) != kImageRefPrefix) {
    // The system calls would see only the text before a NUL byte.
    if (base::contains_nul(ref)) return Err(ImageStoreError::invalid_ref(std::string(ref)));
    return std::filesystem::path(std::string(ref));
  }
  const std::string_view rest = ref.substr(kImageRefPrefix.size());
  // The split is at the first slash, and a later one lands in the file part, where is_ref_part
  // refuses it: "a/b/c" gives "a" and "b/c".
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Err(ImageStoreError::invalid_ref(std::string(ref)));
  const std::string_view conversation = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  if (!is_ref_part(conversation) || !is_ref_part(file)) {
    return Err(ImageStoreError::invalid_ref(std::string(ref)));
  }
  return root_ / std::string(conversation) / std::string(file);
}

base::Result<std::filesystem::path, ImageStoreError> ImageStore::readable_path(
    std::string_view ref) const {
  // This must come before resolve_ref, which hands text without the prefix back as a path.
  if (!ref.starts_with(kImageRefPrefix) && !options_.allow_plain_paths) {
    return Err(ImageStoreError::invalid_ref(std::string(ref)));
  }
  auto path = resolve_ref(ref);
  if (!path) return Err(std::move(path).error());
  if (!options_.allow_plain_paths) {
    std::error_code ec;
    // The root is resolved as well as the file; were it reached through a link, a resolved file
    // would not appear to lie below it. canonical needs both to exist, so a missing file already
    // fails here with kIo.
    const auto canonical_root = std::filesystem::canonical(root_, ec);
    if (ec) return Err(ImageStoreError::io(ec.message()));
    const auto canonical_file = std::filesystem::canonical(*path, ec);
    if (ec) return Err(ImageStoreError::io(ec.message()));
    if (!base::PathKey(canonical_file).is_within(base::PathKey(canonical_root))) {
      return Err(ImageStoreError::invalid_ref(std::string(ref)));
    }
  }
  // The path goes back as named, not as resolved: adopt reads the conversation and the file name
  // off its last two parts.
  return path;
}

base::Result<std::string, ImageStoreError> ImageStore::read_ref(std::string_view ref) const {
  auto path = readable_path(ref);
  if (!path) return Err(std::move(path).error());
  auto bytes = read_whole_file(*path, *options_.file_ops, kMaxImageFileBytes);
  if (!bytes) return Err(ImageStoreError::io(bytes.error().message()));
  return std::move(*bytes);
}

base::Result<std::string, ImageStoreError> ImageStore::save(std::string_view conversation_id,
                                                            std::string_view media_type,
                                                            std::string_view data,
                                                            std::stop_token stop) const {
  const std::string stem = file_stem(conversation_id);
  // The root itself would be the directory, and its reference unreadable.
  if (stem.empty()) return Err(ImageStoreError::io("empty conversation id"));
  const std::filesystem::path dir = root_ / stem;
  // Decoding and naming both need libcrypto; without it nothing is made, and
  // the text is not blamed for it.
  if (const auto& crypto = base::crypto_library(); !crypto) {
    return Err(ImageStoreError::io(crypto.error()));
  }
  // Looked at here and again after decoding and hashing, so a stop during that work still prevents
  // the write. Once the write has begun, this method no longer looks at it.
  if (stop.stop_requested()) return Err(cancelled());
  if (auto made = make_directories(dir, *options_.file_ops); !made) {
    return Err(ImageStoreError::io(os_error_text(made.error())));
  }
  auto bytes = base::base64_decode(data);
  // The one failure in save that is not kIo, which lets a caller tell bad text from a failing
  // disk.
  if (!bytes) return Err(ImageStoreError{ImageStoreErrorKind::kBase64Decode, bytes.error()});
  auto digest = base::sha256_hex(*bytes);
  if (!digest) return Err(ImageStoreError::io(std::move(digest).error()));
  // Equal bytes give an equal name, so saving an image again under the same type replaces the file
  // with the same content and returns the same reference.
  std::string file_name = std::move(*digest);
  file_name += ext_for_media_type(media_type);
  if (stop.stop_requested()) return Err(cancelled());
  if (auto written = replace_whole_file(dir / file_name, *bytes, *options_.file_ops); !written) {
    return Err(ImageStoreError::io(written.error().code.message()));
  }
  return build_image_ref(stem, file_name);
}

base::Result<std::optional<AdoptedImage>, ImageStoreError> ImageStore::adopt(
    std::string_view ref, std::string_view conversation_id,
    std::vector<std::filesystem::path>* made_dirs) const {
  const std::string stem = file_stem(conversation_id);
  // The prefix is required even when the options allow plain paths.
  if (stem.empty() || !ref.starts_with(kImageRefPrefix)) return std::optional<AdoptedImage>();
  auto named = readable_path(ref);
  // Compared by stem, not by id: for the id "a.b" a reference into "a_b" is already its own. A
  // reference that readable_path refuses for whatever reason ends here too, as nothing to adopt.
  if (!named || named->parent_path().filename() == stem) return std::optional<AdoptedImage>();
  const std::string file_name = named->filename().string();
  // The file itself, every link on the way resolved: a link would point
  // elsewhere from the new directory, or nowhere.
  std::error_code ec;
  const std::filesystem::path source = std::filesystem::canonical(*named, ec);
  // With plain paths allowed readable_path touches no file, so a missing image first shows here,
  // before any directory is made.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<AdoptedImage>();
  if (ec) return Err(ImageStoreError::io(ec.message()));
  base::FileOps& ops = *options_.file_ops;
  const std::filesystem::path dir = root_ / stem;
  if (auto made_dir = make_directories(dir, ops, made_dirs); !made_dir) {
    return Err(ImageStoreError::io(os_error_text(made_dir.error())));
  }
  const std::filesystem::path target = dir / file_name;
  // `created` stays empty until this call has put a file there, so an undo leaves alone a file
  // that was present before.
  AdoptedImage adopted{build_image_ref(stem, file_name), std::nullopt};
  if (ops.link(source.c_str(), target.c_str()) == 0) {
    adopted.created = target;
    return std::optional<AdoptedImage>(std::move(adopted));
  }
  const int link_error = errno;
  if (link_error == EEXIST) return std::optional<AdoptedImage>(std::move(adopted));
  // The source was there when it was resolved, so it can have been removed since; that counts as a
  // missing image, as it does for the copy below.
  if (link_error == ENOENT) return std::optional<AdoptedImage>();
  // No link here (another file system, links refused): a copy serves.
  auto bytes = read_whole_file(source, ops, kMaxImageFileBytes);
  if (!bytes) {
    if (bytes.error().error_number == ENOENT) return std::optional<AdoptedImage>();
    return Err(ImageStoreError::io(bytes.error().message()));
  }
  if (auto written = replace_whole_file(target, *bytes, ops); !written) {
    return Err(ImageStoreError::io(written.error().code.message()));
  }
  adopted.created = target;
  return std::optional<AdoptedImage>(std::move(adopted));
}

base::Result<void, ImageStoreError> ImageStore::delete_conversation(
    std::string_view conversation_id, std::stop_token stop) const {
  const std::string stem = file_stem(conversation_id);
  // Removing the root would drop every conversation's images.
  if (stem.empty()) return Err(ImageStoreError::io("empty conversation id"));
  // A conversation id names any folder below the root: with the home
  // directory as the root, "Documents" would be the user's own.
  if (is_unsafe_removal_root(root_)) return Err(ImageStoreError::io("unsafe images_dir"));
  if (stop.stop_requested()) return Err(cancelled());
  // Through the budget's walk: a folder of any depth goes with a few
  // descriptors; the stop is looked at between entries.
  base::TreeWalkOptions walk;
  walk.stop = stop;
  if (auto removed = base::remove_tree(root_ / stem, *options_.file_ops, walk); !removed) {
    // ECANCELED counts as a cancellation only if the stop was really requested; otherwise it is
    // reported like any other errno.
    if (removed.error() == ECANCELED && stop.stop_requested()) return Err(cancelled());
    return Err(ImageStoreError::io(os_error_text(removed.error())));
  }
  return {};
}

}  // namespace tessaron::session
