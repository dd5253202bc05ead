/*
 * Exercises the image store directly and through the images.* request handler: how a reference
 * becomes a path, how base64 text is decoded, named and stored, and what a conversation's deletion
 * may remove. The store tests save text under a temporary folder and follow the returned reference
 * back to the file with resolve_ref; only the first one resolves names without touching the disk.
 * The handler tests mostly compare the whole answer line, so error codes and wording are fixed
 * along with the outcome. The last one feeds the reference of a save answer into a resolve
 * request.
 */
#include "session/image_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "session/images_handler.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace image_store_test {

using nlohmann::json;
using tessaron::test::read_file;
using tessaron::test::TempDir;

// What `sha256sum` prints for the file.
std::string sha256sum(const std::filesystem::path& path) {
  // The single quotes keep the shell from splitting or expanding the path.
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[65] = {};
  // The tool prints 64 hex digits, then the file name, so 64 bytes are exactly the digest. If it
  // prints nothing, the result is empty and cannot equal a file's stem.
  const std::size_t n = std::fread(buffer, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buffer, n);
}

TEST(ImageStore, ResolvesReferencesUnderTheRootAndRefusesMalformedOnes) {
  const ImageStore store = ImageStore::open(std::filesystem::path("/img"));
  struct Case {
    std::string_view ref;
    const char* path;  // nullptr: InvalidRef
  };
  using namespace std::string_view_literals;
  // Only the exact lower-case scheme with both slashes marks a reference; other text, the empty
  // string included, comes back unchanged as a path. After the scheme there must be one
  // conversation and one file name, neither empty nor a dot name. The sv suffix keeps the NUL and
  // what follows it in the view: as a plain literal the row would end at "pic.png" and be
  // accepted.
  const Case cases[] = {
      {"tessaron-image://c1/x.png", "/img/c1/x.png"},
      // Opened, it would be /var/tmp/pic.png.
      {"/var/tmp/pic.png\0.txt"sv, nullptr},
      {"tessaron-image://a-b_c/1.2.png", "/img/a-b_c/1.2.png"},
      {"/var/tmp/pic.png", "/var/tmp/pic.png"},
      {"pic.png", "pic.png"},
      {"", ""},
      {"TESSARON-IMAGE://c1/x.png", "TESSARON-IMAGE://c1/x.png"},
      {"tessaron-image:/", "tessaron-image:/"},
      {"tessaron-image://", nullptr},
      {"tessaron-image://c1", nullptr},
      {"tessaron-image:///x.png", nullptr},
      {"tessaron-image://c1/", nullptr},
      {"tessaron-image://c1/a/b.png", nullptr},
      {"tessaron-image://c 1/x.png", nullptr},
      {"tessaron-image://../config.toml", nullptr},
      {"tessaron-image://./x.png", nullptr},
      {"tessaron-image://c1/..", nullptr},
  };
  for (const Case& c : cases) {
    auto path = store.resolve_ref(c.ref);
    if (c.path != nullptr) {
      ASSERT_TRUE(path) << c.ref;
      EXPECT_EQ(*path, c.path) << c.ref;
    } else {
      ASSERT_FALSE(path) << c.ref;
      // The error repeats the reference in full, past an embedded NUL too, since the string is
      // built from the view and its length.
      EXPECT_EQ(path.error().text(), "Invalid image ref: " + std::string(c.ref));
    }
  }
}

// The file's stem must be the SHA-256 of the decoded bytes, checked with the system's sha256sum
// and not with the store's own hashing.
TEST(ImageStore, SaveNamesFilesByDigestAndDecodesLikePythonsStrictDecoder) {
  TempDir dir("images");
  const ImageStore store = ImageStore::open(dir.path());
  // Accepted by Python's base64.b64decode(s, validate=True), with the bytes.
  const std::pair<const char*, const char*> accepted[] = {
      {"", ""}, {"QQ==", "A"}, {"QUJD", "ABC"}, {"QR==", "A"}};
  // In "QR==" the letters stand for 16 and 17, the bits 010000 010001. The first eight are 0x41,
  // "A", and the four left over, 0001, are dropped although they are not zero, as in the Python
  // decoder.
  for (const auto& [data, bytes] : accepted) {
    auto ref = store.save("chat.1/a", "image/png", data);
    ASSERT_TRUE(ref) << data << ": " << ref.error().text();
    // The dot and the slash of "chat.1/a" each become an underscore, so an id gives one folder
    // name and no nested path.
    ASSERT_EQ(ref->rfind("tessaron-image://chat_1_a/", 0), 0u) << *ref;
    const auto path = *store.resolve_ref(*ref);
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(sha256sum(path), path.stem().string());
    EXPECT_EQ(path.extension(), ".png");
  }
  // Refused are missing, surplus and leading padding, spaces and newlines, the URL-safe alphabet,
  // text after the padding, and a data URL's prefix.
  for (const char* data : {"QQ", "QQ=", "QQ===", "=QQ=", "Q Q==", "QQ==\n", "QQ-_",
                           "QQ==QQ==", "data:image/png;base64,QQ=="}) {
    auto ref = store.save("bad", "image/png", data);
    ASSERT_FALSE(ref) << data;
    EXPECT_EQ(ref.error().kind, ImageStoreErrorKind::kBase64Decode) << data;
    EXPECT_EQ(ref.error().text().rfind("Base64 decode error: ", 0), 0u);
  }
  // The directory comes first, so a failed decode leaves it.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "bad"));
  // None of the nine refused texts may leave a partial file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "bad"));
}

TEST(ImageStore, ExtensionsFollowTheExactMediaType) {
  TempDir dir("images");
  const ImageStore store = ImageStore::open(dir.path());
  // The match respects letter case, and a type that is not known falls back to .png: "IMAGE/GIF"
  // does not get .gif.
  const std::pair<const char*, const char*> cases[] = {{"image/jpeg", ".jpg"},
                                                       {"image/webp", ".webp"},
                                                       {"image/gif", ".gif"},
                                                       {"IMAGE/GIF", ".png"},
                                                       {"image/svg+xml", ".png"}};
  for (const auto& [type, ext] : cases) {
    auto ref = store.save("c", type, "QUJD");
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref,
              std::string("tessaron-image://c/"
                          "b5d4045c3f466fa91fe2cc6abe79232a1a57cdf104f7a26e716e0a1e2789df78") +
                  ext);
  }
  // Saving again gives the same reference and file.
  EXPECT_EQ(*store.save("c", "image/jpeg", "QUJD"), *store.save("c", "image/jpeg", "QUJD"));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "c")) {
    (void)entry;
    ++files;
  }
  // Five types make four files: the two that fall back to .png have the same bytes, so the same
  // digest and the same name.
  EXPECT_EQ(files, 4u);
}

// An empty id joined to the root names the root itself, so deleting it would take all
// conversations with it; save refuses it with the same words.
TEST(ImageStore, DeleteRemovesOneConversationAndRefusesTheEmptyId) {
  TempDir dir("images");
  const ImageStore store = ImageStore::open(dir.path());
  ASSERT_TRUE(store.save("a", "image/png", "QQ=="));
  ASSERT_TRUE(store.save("b", "image/png", "QQ=="));
  ASSERT_TRUE(store.delete_conversation("a"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b"));
  // Deleting a conversation that has no folder succeeds, so a deletion can be repeated.
  EXPECT_TRUE(store.delete_conversation("never"));
  EXPECT_EQ(store.delete_conversation("").error().text(), "IO error: empty conversation id");
  EXPECT_EQ(store.save("", "image/png", "QQ==").error().text(), "IO error: empty conversation id");
  // Checked again after the refused empty id: the refusal must come before anything is removed.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b"));
}

base::Request request(const char* method, std::optional<json> params) {
  return base::Request{"7", method, std::move(params)};
}

TEST(ImagesHandler, AnswersEachMethodAndItsParameterErrors) {
  TempDir dir("images");
  const std::string root = dir.path().string();
  struct Case {
    const char* method;
    std::optional<json> params;
    std::string line;
  };
  // Code -1 is an unknown method, -2 a parameter that is absent or of the wrong type (the number 1
  // as conversation_id counts as missing), -3 a failure of the store. With several parameters
  // absent the answer names one: media_type before data. The byte 0xFF is not UTF-8, so the answer
  // carries U+FFFD, the bytes EF BF BD, in its place.
  const Case cases[] = {
      {"images.save", std::nullopt, R"({"id":"7","error":{"code":-2,"message":"missing params"}})"},
      {"images.save", json{{"conversation_id", "c"}},
       R"({"id":"7","error":{"code":-2,"message":"missing params.media_type"}})"},
      {"images.save", json{{"conversation_id", 1}, {"media_type", "image/png"}, {"data", "QQ=="}},
       R"({"id":"7","error":{"code":-2,"message":"missing params.conversation_id"}})"},
      {"images.save", json{{"conversation_id", "c"}, {"media_type", "image/png"}},
       R"({"id":"7","error":{"code":-2,"message":"missing params.data"}})"},
      {"images.resolve-ref", json::object(),
       R"({"id":"7","error":{"code":-2,"message":"missing params.ref"}})"},
      {"images.delete-conversation", json{{"images_dir", root}},
       R"({"id":"7","error":{"code":-2,"message":"missing params.conversation_id"}})"},
      {"images.save",
       json{{"images_dir", root}, {"conversation_id", "c"}, {"media_type", "x"}, {"data", "Q"}},
       R"({"id":"7","error":{"code":-3,"message":"Base64 decode error: invalid length 1: not a multiple of 4"}})"},
      {"images.resolve-ref", json{{"ref", "tessaron-image://c1"}},
       R"({"id":"7","error":{"code":-3,"message":"Invalid image ref: tessaron-image://c1"}})"},
      {"images.resolve-ref", json{{"images_dir", "/r"}, {"ref", "tessaron-image://c1/x.png"}},
       R"({"id":"7","result":{"path":"/r/c1/x.png"}})"},
      {"images.resolve-ref", json{{"ref", "/abs/p\xFF.png"}},
       "{\"id\":\"7\",\"result\":{\"path\":\"/abs/p\xEF\xBF\xBD.png\"}}"},
      {"images.delete-conversation", json{{"images_dir", root}, {"conversation_id", "none"}},
       R"({"id":"7","result":"ok"})"},
      {"images.Save", json::object(),
       R"({"id":"7","error":{"code":-1,"message":"unknown images method: images.Save"}})"},
      {"images.", json::object(),
       R"({"id":"7","error":{"code":-1,"message":"unknown images method: images."}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle_images_request(request(c.method, c.params), {}).to_line(), c.line) << c.method;
  }
}

// A conversation id names a folder below images_dir: with the home directory
// (or a root above it) as images_dir, it would name the user's own folders.
TEST(ImagesHandler, DeleteConversationRefusesRootsAtOrAboveTheHomeDirectory) {
  TempDir dir("images");
  const std::filesystem::path home = dir.path() / "home";
  // HOME points into the temporary folder for the length of the test, so the real home directory
  // is never at stake.
  const tessaron::test::ScopedEnv home_env("HOME", home.c_str());
  tessaron::test::write_file(home / "Documents" / "keep.txt", "mine");
  std::filesystem::create_directory_symlink(home, dir.path() / "home_link");
  const std::string refused =
      R"({"id":"7","error":{"code":-3,"message":"IO error: unsafe images_dir"}})";
  struct Case {
    const char* name;
    std::string images_dir;
    const char* conversation_id;
    std::string line;
  };
  // The refused ids under the home directory and its ancestor name folders that exist, so a missed
  // refusal would destroy keep.txt and show below. The row for "/" uses a name nothing should
  // have. In the accepted row "keep" is not "keep.txt", so the deletion finds nothing and still
  // answers ok.
  const Case cases[] = {
      {"the home directory", home.string(), "Documents", refused},
      {"the home directory with a trailing slash", home.string() + "/", "Documents", refused},
      {"the home directory through a link", (dir.path() / "home_link").string(), "Documents",
       refused},
      {"an ancestor of the home directory", dir.path().string(), "home", refused},
      {"the file system root", "/", "tessaron-never-there", refused},
      {"a folder below the home directory", (home / "Documents").string(), "keep",
       R"({"id":"7","result":"ok"})"},
  };
  for (const Case& c : cases) {
    const json params = {{"images_dir", c.images_dir}, {"conversation_id", c.conversation_id}};
    EXPECT_EQ(handle_images_request(request("images.delete-conversation", params), {}).to_line(),
              c.line)
        << c.name;
    // Read after each row, so a loss is reported under the row that caused it.
    EXPECT_EQ(read_file(home / "Documents" / "keep.txt"), "mine") << c.name;
  }
}

TEST(ImagesHandler, SaveThenResolveNamesTheWrittenFile) {
  TempDir dir("images");
  const json params = {{"images_dir", dir.path().string()},
                       {"conversation_id", "conv-1"},
                       {"media_type", "image/jpeg"},
                       {"data", "QUJD"}};
  std::stop_source cancel;
  const base::Response saved =
      handle_images_request(request("images.save", params), cancel.get_token());
  ASSERT_TRUE(saved.result) << saved.to_line();
  const std::string ref = (*saved.result)["ref"];
  // The resolve request must name the same images_dir as the save: a reference holds only the
  // conversation and the file name, not the root.
  const base::Response resolved = handle_images_request(
      request("images.resolve-ref", json{{"images_dir", dir.path().string()}, {"ref", ref}}), {});
  const std::filesystem::path path = (*resolved.result)["path"].get<std::string>();
  EXPECT_EQ(read_file(path), "ABC");
  // A hyphen is kept in the folder name, unlike the dot and slash of "chat.1/a".
  EXPECT_EQ(path.parent_path(), dir.path() / "conv-1");
}

}  // namespace image_store_test
}  // namespace tessaron::session
