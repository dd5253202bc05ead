#include "config/config_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text.h"
#include "config/before_save_copy.h"
#include "config/config_lock.h"
#include "config/config_template.h"
#include "config/in_place_write.h"
#include "config/toml_reader.h"
#include "config/toml_writer.h"
#include "support/locking_child.h"
#include "support/privileges.h"
#include "support/scoped_cwd.h"

namespace tessaron::config {
namespace config_store_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bounds for a store call that no peer's lock holds up.
base::WaitBounds unbounded() { return base::WaitBounds(base::kNoDeadline, {}); }

constexpr const char* kDefaultText =
    "providers = []\n"
    "\n"
    "[defaults]\n"
    "provider = \"\"\n"
    "model = \"\"\n"
    "\n"
    "[compaction]\n"
    "enabled = true\n";

// Real file system calls, with one kind of call made to fail on demand and
// paths under `redirect_from` moved to `redirect_to`.
class TestOps : public ConfigFileOps {
 public:
  // "stat", "lstat", "mkdir", "open", "open-rw" (an open for writing),
  // "read", "link", "write", "fsync", "ftruncate", "fallocate", "unlink",
  // ...; several separated by "," fail alike.
  std::string fail_call;
  // Only calls on a path containing this (empty: any); calls on a
  // descriptor match the path it was opened with.
  std::string fail_path;
  // Only calls on a path whose last component is this (empty: any).
  std::string fail_name;
  int fail_errno = EIO;
  // How many matching calls pass before the failures start.
  int pass_times = 0;
  // How many matching calls fail before they pass again (negative: all).
  int fail_times = -1;
  // Matching writes first take this many bytes, then fail (a disk filling
  // up midway).
  std::size_t write_budget = 0;
  std::function<void(const char* to)> before_link;
  std::string redirect_from;
  std::string redirect_to;
  std::vector<std::string> calls;

  int open(const char* path, int flags, mode_t mode) override {
    auto p = map(path);
    if (fails("open", p)) return -1;
    if ((flags & (O_WRONLY | O_RDWR)) != 0 && fails("open-rw", p)) return -1;
    const int fd = ConfigFileOps::open(p.c_str(), flags, mode);
    if (fd >= 0) opened_[fd] = p;
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (fail_call == "write" && write_budget > 0 && matches(path_of(fd))) {
      const std::size_t n = std::min(size, write_budget);
      const ssize_t written = ConfigFileOps::write(fd, data, n);
      if (written > 0) write_budget -= static_cast<std::size_t>(written);
      return written;
    }
    if (fails("write", path_of(fd))) return -1;
    return ConfigFileOps::write(fd, data, size);
  }
  int fsync(int fd) override { return fails("fsync", path_of(fd)) ? -1 : ConfigFileOps::fsync(fd); }
  int ftruncate(int fd, off_t length) override {
    return fails("ftruncate", path_of(fd)) ? -1 : ConfigFileOps::ftruncate(fd, length);
  }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    if (fails("fallocate", path_of(fd))) return -1;
    return ConfigFileOps::fallocate(fd, mode, offset, length);
  }
  int close(int fd) override {
    opened_.erase(fd);
    return ConfigFileOps::close(fd);
  }
  int rename(const char* from, const char* to) override {
    auto f = map(from);
    auto t = map(to);
    if (fails("rename", t)) return -1;
    return ConfigFileOps::rename(f.c_str(), t.c_str());
  }
  int unlink(const char* path) override {
    auto p = map(path);
    if (fails("unlink", p)) return -1;
    return ConfigFileOps::unlink(p.c_str());
  }
  int stat(const char* path, struct stat* out) override {
    auto p = map(path);
    if (fails("stat", p)) return -1;
    return ConfigFileOps::stat(p.c_str(), out);
  }
  int lstat(const char* path, struct stat* out) override {
    auto p = map(path);
    if (fails("lstat", p)) return -1;
    int rc = ConfigFileOps::lstat(p.c_str(), out);
    if (rc == 0 && lstat_owner) out->st_uid = *lstat_owner;
    return rc;
  }
  int mkdir(const char* path, mode_t mode) override {
    auto p = map(path);
    if (fails("mkdir", p)) return -1;
    return ConfigFileOps::mkdir(p.c_str(), mode);
  }
  ssize_t read(int fd, void* data, std::size_t size) override {
    if (fails("read", path_of(fd))) return -1;
    const ssize_t n = ConfigFileOps::read(fd, data, size);
    if (n > 0) bytes_read[path_of(fd)] += static_cast<std::size_t>(n);
    return n;
  }
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override {
    return ConfigFileOps::readlink(map(path).c_str(), buffer, size);
  }
  int link(const char* from, const char* to) override {
    auto f = map(from);
    auto t = map(to);
    if (before_link) before_link(t.c_str());
    if (fails("link", t)) return -1;
    return ConfigFileOps::link(f.c_str(), t.c_str());
  }

  std::optional<uid_t> lstat_owner;
  // The bytes read, by the path each descriptor was opened with.
  std::map<std::string, std::size_t> bytes_read;

 private:
  std::string map(const char* path) const {
    std::string p(path);
    if (!redirect_from.empty() && p.starts_with(redirect_from)) {
      return redirect_to + p.substr(redirect_from.size());
    }
    return p;
  }
  std::string path_of(int fd) const {
    auto it = opened_.find(fd);
    return it == opened_.end() ? std::string() : it->second;
  }
  bool matches(const std::string& path) const {
    if (!fail_name.empty() && fs::path(path).filename() != fail_name) return false;
    return fail_path.empty() || path.find(fail_path) != std::string::npos;
  }
  bool names(const std::string& call) const {
    std::stringstream list(fail_call);
    for (std::string name; std::getline(list, name, ',');) {
      if (name == call) return true;
    }
    return false;
  }
  bool fails(const std::string& call, const std::string& path) {
    if (!names(call) || fail_times == 0 || !matches(path)) return false;
    if (pass_times > 0) {
      --pass_times;
      return false;
    }
    if (fail_times > 0) --fail_times;
    errno = fail_errno;
    return true;
  }

  std::map<int, std::string> opened_;
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable by the user some saves run as.
    std::string pattern = (test::temp_root_for_other_users() / "config_store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / ".tessaron" / "config.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path copy() const { return path_.string() + ".before-save"; }
  // path_ afresh, holding `text`, with a second name dir_/other/config.toml,
  // so that saves write it in place.
  void put_linked(const std::string& text) const {
    fs::remove_all(path_.parent_path());
    fs::remove_all(dir_ / "other");
    put(path_, text);
    fs::create_directories(dir_ / "other");
    fs::create_hard_link(path_, dir_ / "other" / "config.toml");
  }
  // The copy that a save in place from `old_text` to `new_text` of the file
  // now at path_ keeps beside it.
  void leave_copy(const std::string& old_text, const std::string& new_text) const {
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    put(copy(),
        format_before_save_copy(make_before_save_copy(st.st_ino, old_text, new_text).value()));
  }
  // The same copy in the first form of the record, as the last release
  // wrote it: no state line, no digest past the old end.
  void leave_first_form_copy(const std::string& old_text, const std::string& new_text) const {
    leave_copy(old_text, new_text);
    std::string bytes = read(copy());
    bytes.replace(bytes.find("copy 2"), 6, "copy 1");
    for (const std::string line : {"\n# save: ", "\n# new past the old end: "}) {
      if (const std::size_t at = bytes.find(line); at != std::string::npos) {
        bytes.erase(at + 1, bytes.find('\n', at + 1) - at);
      }
    }
    ASSERT_TRUE(parse_before_save_copy(bytes)) << bytes.substr(0, 300);
    put(copy(), bytes);
  }
  // Whether the copy beside path_ is marked written (its save finished
  // writing the new text).
  bool copy_marked() const {
    auto parsed = parse_before_save_copy(read(copy()));
    return parsed && parsed->written;
  }
  // The old text a copy holds after its record.
  static std::string old_text_in(const fs::path& copy) {
    auto parsed = parse_before_save_copy(read(copy));
    EXPECT_TRUE(parsed) << copy;
    return parsed ? parsed->old_text : std::string();
  }
  // The copies set aside beside path_.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    const std::string prefix = copy().filename().string() + ".set-aside-";
    for (const auto& e : fs::directory_iterator(path_.parent_path())) {
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    }
    return found;
  }
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(ConfigStoreTest, MissingFileIsCreatedFromTheTemplate) {
  ConfigStore store(path_);
  auto config = store.load(unbounded());
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(*config, AppConfig{});
  EXPECT_EQ(read(path_), config_template());
  EXPECT_EQ(mode_of(path_.parent_path()) & 0077, 0u);
  EXPECT_EQ(mode_of(path_) & 0077, 0u);
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});

  // The second load parses the template.
  auto again = store.load(unbounded());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(*again, AppConfig{});
  EXPECT_EQ(read(path_), config_template());
}

TEST_F(ConfigStoreTest, TemplateBytes) {
  std::string_view text = config_template();
  EXPECT_EQ(text.size(), 986u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::size_t> empty_lines;
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (i == 0 || text[i - 1] == '\n') empty_lines.push_back(line);
      ++line;
    }
  }
  EXPECT_EQ(empty_lines, (std::vector<std::size_t>{3, 18, 20, 24, 26}));
  std::size_t replacement = 0;
  for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string_view::npos;
       at = text.find("\xEF\xBF\xBD", at + 1)) {
    ++replacement;
  }
  EXPECT_EQ(replacement, 5u);
  EXPECT_TRUE(text.starts_with("# Tessaron "));
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  EXPECT_EQ(hash, 0x2b423e86e4b4dc26ULL);
}

TEST_F(ConfigStoreTest, LoadLeavesExistingFilesUntouched) {
  struct Case {
    const char* name;
    std::string text;
    const char* result;  // "ok" for the default configuration, else the error prefix
  };
  const Case cases[] = {
      {"empty", "", "ok"},
      {"comments only", "# nothing\n\n   # here\n", "ok"},
      {"syntax error", "[defaults\nprovider = 1\n", "Parse error: "},
      {"wrong shape", "[[providers]]\nid = \"p\"\n", "Parse error: missing field `type`"},
      {"invalid UTF-8", "language = \"\xff\xfe\"\n", "IO error: "},
  };
  for (const auto& c : cases) {
    put(path_, c.text);
    auto config = ConfigStore(path_).load(unbounded());
    if (std::string(c.result) == "ok") {
      ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().display();
      EXPECT_EQ(*config, AppConfig{}) << c.name;
    } else {
      ASSERT_FALSE(config.ok()) << c.name;
      EXPECT_THAT(config.error().display(), StartsWith(c.result)) << c.name;
    }
    EXPECT_EQ(read(path_), c.text) << c.name;
  }
}

TEST_F(ConfigStoreTest, DirectoryAtThePathIsAnIoError) {
  fs::create_directories(path_);
  auto config = ConfigStore(path_).load(unbounded());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind, ConfigErrorKind::kIo);
  EXPECT_THAT(config.error().display(), StartsWith("IO error: "));
  EXPECT_TRUE(fs::is_directory(path_));
}

// What is no regular file at the path, or reads on without end, is an IO
// error at once: a FIFO never holds the load, /dev/zero is never read.
TEST_F(ConfigStoreTest, WhatCannotBeReadWholeIsAnIoErrorAtOnce) {
  fs::create_directories(path_.parent_path());
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path target;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO without a writer", fifo, "not a regular file"},
      {"an endless device", "/dev/zero", "not a regular file"},
      {"a file reporting 0 bytes", "/proc/self/pagemap", "file is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::create_symlink(c.target, path_);
    auto config = ConfigStore(path_).load(unbounded());
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().display(), "IO error: read " + path_.string() + ": " + c.reason);
  }
}

// Load and save alike report a link that leads nowhere, directly or at the
// end of a chain, and create nothing.
TEST_F(ConfigStoreTest, DanglingLinkAtThePathIsNeitherFollowedNorReplaced) {
  const fs::path elsewhere = dir_ / "elsewhere.toml";
  const fs::path middle = dir_ / "middle.toml";
  for (const bool chain : {false, true}) {
    for (const bool save : {false, true}) {
      SCOPED_TRACE(std::string(chain ? "chain" : "one link") + (save ? ", save" : ", load"));
      fs::remove_all(path_.parent_path());
      fs::remove(middle);
      fs::create_directories(path_.parent_path());
      if (chain) fs::create_symlink(elsewhere, middle);
      fs::create_symlink(chain ? middle : elsewhere, path_);
      ConfigStore store(path_);
      std::string error;
      if (save) {
        auto saved = store.save(AppConfig{}, unbounded());
        ASSERT_FALSE(saved.ok());
        error = saved.error().display();
      } else {
        auto loaded = store.load(unbounded());
        ASSERT_FALSE(loaded.ok());
        error = loaded.error().display();
      }
      EXPECT_EQ(error, "IO error: " + path_.string() + " is a symbolic link to " +
                           elsewhere.string() + ", which does not exist");
      EXPECT_TRUE(fs::is_symlink(path_));
      EXPECT_FALSE(fs::exists(elsewhere));
      EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
    }
  }
}

// Save through a chain of links replaces the file at its end, and the links
// stay; up to 40 links are followed, one more is ELOOP.
TEST_F(ConfigStoreTest, SaveThroughAChainOfLinksReplacesTheFileAtItsEnd) {
  const fs::path real = dir_ / "real" / "config.toml";
  const std::string old = "language = \"old\"\n";
  for (const int links : {2, 40, 41}) {
    SCOPED_TRACE(links);
    fs::remove_all(dir_ / "links");
    fs::remove_all(path_.parent_path());
    put(real, old);
    fs::create_directories(dir_ / "links");
    fs::create_directories(path_.parent_path());
    // path_ -> links/1 -> links/2 -> ... -> real; the last one relative.
    fs::path next = "../real/config.toml";
    for (int i = links - 1; i >= 1; --i) {
      const fs::path link = dir_ / "links" / std::to_string(i);
      fs::create_symlink(next, link);
      next = link;
    }
    fs::create_symlink(next, path_);

    ConfigStore store(path_);
    auto saved = store.save(AppConfig{}, unbounded());
    auto loaded = store.load(unbounded());
    if (links <= 40) {
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      EXPECT_EQ(read(real), kDefaultText);
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      EXPECT_EQ(*loaded, AppConfig{});
    } else {
      ASSERT_FALSE(saved.ok());
      ASSERT_FALSE(loaded.ok());
      for (const std::string& error : {saved.error().display(), loaded.error().display()}) {
        EXPECT_THAT(error, StartsWith("IO error: "));
        EXPECT_THAT(error, HasSubstr("Too many levels of symbolic links"));
      }
      EXPECT_EQ(read(real), old);
    }
    EXPECT_TRUE(fs::is_symlink(path_));
    for (const auto& e : fs::directory_iterator(dir_ / "links")) EXPECT_TRUE(e.is_symlink());
    EXPECT_EQ(entries(real.parent_path()), std::vector<std::string>{"config.toml"});
  }
}

// Where the file system has no hard links, the template is created in place,
// still never over an existing file.
TEST_F(ConfigStoreTest, TemplateWithoutHardLinks) {
  for (const int error : {EPERM, ENOTSUP, EXDEV}) {
    for (const bool raced : {false, true}) {
      SCOPED_TRACE(std::to_string(error) + (raced ? " raced" : ""));
      fs::remove_all(path_.parent_path());
      TestOps ops;
      ops.fail_call = "link";
      ops.fail_errno = error;
      if (raced) {
        ops.before_link = [](const char* to) {
          std::ofstream(to, std::ios::binary) << "language = \"theirs\"\n";
        };
      }
      auto config = ConfigStore(path_, ops).load(unbounded());
      ASSERT_TRUE(config.ok()) << config.error().display();
      if (raced) {
        EXPECT_EQ(config->language, "theirs");
        EXPECT_EQ(read(path_), "language = \"theirs\"\n");
      } else {
        EXPECT_EQ(*config, AppConfig{});
        EXPECT_EQ(read(path_), config_template());
        EXPECT_EQ(mode_of(path_), 0600u);
      }
      EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
    }
  }
}

TEST_F(ConfigStoreTest, SaveWritesTheLayoutAndLoadReadsItBack) {
  ConfigStore store(path_);
  ASSERT_TRUE(store.save(AppConfig{}, unbounded()).ok());
  EXPECT_EQ(read(path_), kDefaultText);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(path_.parent_path()) & 0077, 0u);

  AppConfig config;
  config.language = "zh";
  ProviderConfig provider;
  provider.id = "p1";
  provider.type = ProviderType::kAnthropic;
  provider.api_key = "secret";
  config.providers.push_back(provider);
  config.channels = ChannelsConfig{};
  config.hooks.state["/proj"] = HookStateConfig{true, "abc"};
  ASSERT_TRUE(store.save(config, unbounded()).ok());
  EXPECT_THAT(read(path_), HasSubstr("models = []\n"));
  EXPECT_THAT(read(path_), HasSubstr("\n[channels]\n"));
  auto back = store.load(unbounded());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, config);
  ASSERT_TRUE(back->channels.has_value());
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigStoreTest, CommentsAndIgnoredKeysAreGoneAfterASave) {
  put(path_, "# mine\nversion = 2\n[defaults]\nprovider = \"p\"\nextra = 1\n");
  ConfigStore store(path_);
  auto config = store.load(unbounded());
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(store.save(*config, unbounded()).ok());
  EXPECT_EQ(read(path_),
            "providers = []\n\n[defaults]\nprovider = \"p\"\nmodel = \"\"\n\n[compaction]\n"
            "enabled = true\n");
}

TEST_F(ConfigStoreTest, UnwritableConfigurationLeavesTheFileAlone) {
  const std::string old = "[channels]\nweixin = nan\n";
  put(path_, old);
  ConfigStore store(path_);
  auto config = store.load(unbounded());
  ASSERT_TRUE(config.ok()) << config.error().display();
  auto saved = store.save(*config, unbounded());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().display(), "Serialize error: unsupported unit type");
  EXPECT_EQ(read(path_), old);
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigStoreTest, SaveThroughASymbolicLinkReplacesItsTarget) {
  const fs::path real_dir = dir_ / "dotfiles";
  fs::create_directories(real_dir);
  fs::create_directories(path_.parent_path());
  put(real_dir / "config.toml", "language = \"old\"\n");
  // Wider than 0600: the save keeps the owner's bits and drops the others
  // (a stricter mode would leave the file unreadable or unwritable to an
  // ordinary user, who must be able to run this too).
  ::chmod((real_dir / "config.toml").c_str(), 0640);
  // A relative link, resolved against the link's own directory.
  fs::create_symlink("../dotfiles/config.toml", path_);

  {
    auto saved = ConfigStore(path_).save(AppConfig{}, unbounded());
    ASSERT_TRUE(saved.ok()) << saved.error().display();
  }
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(mode_of(real_dir / "config.toml"), 0600u);
  EXPECT_EQ(read(real_dir / "config.toml"), kDefaultText);
  EXPECT_EQ(entries(real_dir), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

// The configuration a dotfiles checkout holds before a save, and the text
// of it (longer than the 8192 bytes a full disk may still take).
AppConfig linked_old_config() {
  AppConfig config;
  config.language = "old";
  ProviderConfig provider;
  provider.id = "p1";
  provider.api_key = "sk-old-" + std::string(9000, 'k');
  config.providers.push_back(provider);
  return config;
}

// A file with other hard links (a dotfiles checkout) is written in place:
// replacing it would leave the other names with the old text. Whatever
// fails, the file holds the old text or the whole new one, and no copy of
// the old text stays behind.
TEST_F(ConfigStoreTest, SaveWritesAHardLinkedFileInPlace) {
  const fs::path dotfiles = dir_ / "dotfiles" / "config.toml";
  const fs::path link = dir_ / "dotfiles" / "link.toml";
  const AppConfig old_config = linked_old_config();
  const std::string old_text = write_config_toml(old_config).value();
  AppConfig new_config = old_config;
  new_config.system_prompt = std::string(20 * 1024, 'p');  // a 20 KB prompt
  const std::string new_text = write_config_toml(new_config).value();
  const std::string no_space = "IO error: write " + path_.string() + ": No space left on device";
  struct Case {
    const char* name;
    std::string old_text;
    AppConfig config;
    bool via_symlink;  // the configuration path is a symbolic link to it
    const char* fail_call;
    const char* fail_name;  // of the file whose calls fail (empty: any)
    const char* fail_path;  // a part of its path (empty: any)
    std::size_t write_budget;
    std::string error;  // empty: the save succeeds
  };
  const Case cases[] = {
      {"a longer old text is cut to the new one", old_text, AppConfig{}, false, "", "", "", 0, ""},
      {"a shorter old text", "", new_config, false, "", "", "", 0, ""},
      {"through a symbolic link to the linked file", old_text, AppConfig{}, true, "", "", "", 0,
       ""},
      {"no space to reserve", old_text, new_config, false, "fallocate", "config.toml", "", 0,
       "IO error: reserve " + path_.string() + ": No space left on device"},
      {"a file system that cannot reserve", old_text, new_config, false, "fallocate", "config.toml",
       "", 0, ""},
      {"the disk fills after 8192 bytes", old_text, new_config, false, "write", "config.toml", "",
       8192, no_space},
      {"a failed write", old_text, new_config, false, "write", "config.toml", "", 0, no_space},
      {"a failed truncation", old_text, AppConfig{}, false, "ftruncate", "config.toml", "", 0,
       no_space},
      {"a failed flush", old_text, new_config, false, "fsync", "config.toml", "", 0, no_space},
      {"no space for the copy", old_text, new_config, false, "write", "", ".before-save.", 0,
       "IO error: write " + path_.string() + ".before-save."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    fs::remove_all(dotfiles.parent_path());
    put(dotfiles, c.old_text);
    ::chmod(dotfiles.c_str(), 0644);
    fs::create_directories(path_.parent_path());
    if (c.via_symlink) {
      fs::create_hard_link(dotfiles, link);
      fs::create_symlink(link, path_);
    } else {
      fs::create_hard_link(dotfiles, path_);
    }
    struct stat before {};
    ASSERT_EQ(::stat(dotfiles.c_str(), &before), 0);
    TestOps ops;
    ops.fail_call = c.fail_call;
    ops.fail_name = c.fail_name;
    ops.fail_path = c.fail_path;
    ops.write_budget = c.write_budget;
    ops.fail_times = 1;  // the undo that follows succeeds
    ops.fail_errno =
        std::string_view(c.name) == "a file system that cannot reserve" ? EOPNOTSUPP : ENOSPC;
    auto saved = ConfigStore(path_, ops).save(c.config, unbounded());
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(mode_of(dotfiles), 0644u);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      EXPECT_EQ(read(dotfiles), write_config_toml(c.config).value());
      EXPECT_EQ(ConfigStore(dotfiles).load(unbounded()).value(), c.config);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_THAT(saved.error().display(), StartsWith(c.error));
      EXPECT_EQ(read(dotfiles), c.old_text);
      EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), old_config);
    }
    EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
    const std::vector<std::string> dotfile_names =
        c.via_symlink ? std::vector<std::string>{"config.toml", "link.toml"}
                      : std::vector<std::string>{"config.toml"};
    EXPECT_EQ(entries(dotfiles.parent_path()), dotfile_names);
  }
}

// A save cut short (killed midway, or its undo failed too) leaves the old
// text in "<file>.before-save"; the next load or save puts it back first.
// A hard-linked configuration whose name is as long as its folder takes is
// saved in place: its copy's name is cut to fit (never inside a
// character), is its own beside another long name that begins alike, and
// is where the next load looks for a save cut short.
TEST_F(ConfigStoreTest, ALinkedFileWithALongNameIsSavedInPlace) {
  const fs::path folder = dir_ / "long";
  const AppConfig old_config = linked_old_config();
  const std::string old_text = write_config_toml(old_config).value();
  struct Case {
    const char* name;
    std::string unit;  // repeated up to the length, then ASCII
    std::size_t length;
  };
  const Case cases[] = {
      {"ASCII, 244 bytes", "a", 244},
      {"ASCII, 255 bytes", "a", 255},
      {"two-byte, 250 bytes", "\xc3\xa9", 250},
      {"three-byte, 251 bytes", "\xe5\xad\x97", 251},
      {"three-byte, 255 bytes", "\xe5\xad\x97", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    while (name.size() + c.unit.size() <= c.length - 1) name += c.unit;
    name.resize(c.length - 1, 'x');
    const fs::path file = folder / (name + "1");
    const fs::path sibling = folder / (name + "2");
    fs::remove_all(folder);
    fs::remove_all(dir_ / "other");
    put(file, old_text);
    fs::create_directories(dir_ / "other");
    fs::create_hard_link(file, dir_ / "other" / "config.toml");

    const fs::path copy = before_save_copy(file);
    EXPECT_LE(copy.filename().string().size(), 255u);
    EXPECT_TRUE(copy.filename().string().ends_with(".before-save"));
    EXPECT_TRUE(base::is_valid_utf8(copy.filename().string()));
    EXPECT_NE(copy, before_save_copy(sibling));

    AppConfig new_config = old_config;
    new_config.defaults.model = "m2";
    ConfigStore store(file);
    auto saved = store.save(new_config, unbounded());
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read(dir_ / "other" / "config.toml"), write_config_toml(new_config).value());
    EXPECT_EQ(entries(folder), std::vector<std::string>{file.filename().string()});

    // A save cut short with the new text written: the next load puts the
    // old text back from the copy under its cut name.
    const std::string new_text = read(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    put(copy,
        format_before_save_copy(make_before_save_copy(st.st_ino, old_text, new_text).value()));
    auto loaded = store.load(unbounded());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, old_config);
    EXPECT_EQ(read(file), old_text);
    EXPECT_EQ(entries(folder), std::vector<std::string>{file.filename().string()});
  }
}

// A configuration path too long to leave room for a temporary beside it
// (under the system's path limit itself) fails to be created or saved with
// an error that names the temporary, the path that is too long.
TEST_F(ConfigStoreTest, AnErrorNamesTheTemporaryWhoseNameIsTooLong) {
  fs::path folder = dir_;
  while (folder.string().size() + 201 + 12 < 4075) folder /= std::string(200, 'd');
  const fs::path file =
      folder / (std::string(4075 - folder.string().size() - 1 - 5, 'c') + ".toml");
  ASSERT_EQ(file.string().size(), 4075u);
  fs::create_directories(folder);
  ConfigStore store(file);
  auto loaded = store.load(unbounded());
  ASSERT_FALSE(loaded);
  const std::string temporary_of_template = (folder / ("." + file.filename().string())).string();
  EXPECT_THAT(loaded.error().display(), StartsWith("IO error: create " + temporary_of_template));
  EXPECT_THAT(loaded.error().display(), ::testing::EndsWith(".new: File name too long"));
  auto saved = store.save(AppConfig{}, unbounded());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().display(), StartsWith("IO error: create " + file.string() + "."));
  EXPECT_THAT(saved.error().display(), ::testing::EndsWith(".tmp: File name too long"));
  EXPECT_TRUE(entries(folder).empty());
}

TEST_F(ConfigStoreTest, ASaveCutShortIsUndoneFromTheCopy) {
  const fs::path copy = this->copy();
  const AppConfig old_config = linked_old_config();
  const std::string old_text = write_config_toml(old_config).value();
  AppConfig new_config = old_config;
  new_config.system_prompt = std::string(20 * 1024, 'p');
  const std::string new_text = write_config_toml(new_config).value();
  // The file as a save killed between its write and its truncation leaves
  // it: the new text's start over the old text.
  const std::string torn = new_text.substr(0, 8192) + old_text.substr(8192);
  AppConfig saved_config;
  saved_config.language = "saved";

  struct Case {
    const char* name;
    bool second_name;          // the file has another hard link
    const char* fail_open_rw;  // the file cannot be opened for writing
    bool save;                 // a save follows (else a load)
    // Expected afterwards.
    bool copy_stays;
    std::string file_text;
  };
  const std::string saved_text = write_config_toml(saved_config).value();
  const Case cases[] = {
      {"load puts the old text back", true, nullptr, false, false, old_text},
      {"load of a file that lost its other name", false, nullptr, false, false, old_text},
      {"load that cannot write the file uses the copy", true, "config.toml", false, true, torn},
      {"save in place after it", true, nullptr, true, false, saved_text},
      {"save by rename after it", false, nullptr, true, false, saved_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "other");
    fs::remove_all(path_.parent_path());
    put(path_, torn);
    leave_copy(old_text, new_text);
    if (c.second_name) {
      fs::create_directories(dir_ / "other");
      fs::create_hard_link(path_, dir_ / "other" / "config.toml");
    }
    TestOps ops;
    if (c.fail_open_rw) {
      ops.fail_call = "open-rw";
      ops.fail_path = c.fail_open_rw;
      ops.fail_errno = EROFS;
    }
    ConfigStore store(path_, ops);
    if (c.save) {
      auto saved = store.save(saved_config, unbounded());
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      EXPECT_EQ(store.load(unbounded()).value(), saved_config);
    } else {
      auto loaded = store.load(unbounded());
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      EXPECT_EQ(*loaded, old_config);
    }
    EXPECT_EQ(read(path_), c.file_text);
    if (c.second_name) {
      EXPECT_EQ(read(dir_ / "other" / "config.toml"), c.file_text);
    }
    EXPECT_EQ(fs::exists(copy), c.copy_stays);
    if (c.copy_stays) {
      EXPECT_EQ(old_text_in(copy), old_text);
    }
  }

  // The disk fills after 8192 bytes and stays full, so the undo fails too:
  // the error says where the old text is, and the next load puts it back.
  put_linked(old_text);
  {
    TestOps full;
    full.fail_call = "write";
    full.fail_name = "config.toml";
    full.write_budget = 8192;
    full.fail_errno = ENOSPC;
    auto saved = ConfigStore(path_, full).save(new_config, unbounded());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "IO error: write " + path_.string() +
                                           ": No space left on device; the old text is kept in " +
                                           copy.string());
    EXPECT_EQ(old_text_in(copy), old_text);
  }
  EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), old_config);
  EXPECT_EQ(read(dir_ / "other" / "config.toml"), old_text);
  EXPECT_FALSE(fs::exists(copy));

  // Killed after the write and before the copy went: the copy wins, since
  // the save never reported success.
  fs::remove_all(path_.parent_path());
  put(path_, new_text);
  leave_copy(old_text, new_text);
  EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), old_config);
  EXPECT_FALSE(fs::exists(copy));

  // A put-back on a full disk fails naming the copy it keeps, and the next
  // load puts it back.
  fs::remove_all(path_.parent_path());
  put(path_, new_text);
  leave_copy(old_text, new_text);
  {
    TestOps full;
    full.fail_call = "write";
    full.fail_name = "config.toml";
    full.fail_errno = ENOSPC;
    auto loaded = ConfigStore(path_, full).load(unbounded());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "IO error: write " + path_.string() +
                                            ": No space left on device; the old text is kept in " +
                                            copy.string());
    EXPECT_EQ(old_text_in(copy), old_text);
  }
  EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), old_config);
  EXPECT_FALSE(fs::exists(copy));

  // Killed once the copy was marked written: the save had finished writing,
  // so the copy only goes.
  fs::remove_all(path_.parent_path());
  put(path_, new_text);
  leave_copy(old_text, new_text);
  {
    std::string marked = read(copy);
    marked.replace(written_mark_offset(), kWrittenMark.size(), kWrittenMark);
    put(copy, marked);
  }
  EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), new_config);
  EXPECT_EQ(read(path_), new_text);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(set_aside().empty());
}

// Real file system calls that end the process as a kill would: just before
// the call numbered `kill_at` (from 1) of those that can change the disk,
// or with `cut_write`, when that call is a write, after its first page.
class KillingOps : public ConfigFileOps {
 public:
  int kill_at = 0;  // 0: never
  bool cut_write = false;
  int calls = 0;
  std::map<int, std::size_t> write_sizes;  // by call number

  int open(const char* path, int flags, mode_t mode) override {
    step();
    return ConfigFileOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    write_sizes[++calls] = size;
    if (calls == kill_at) {
      if (cut_write) {
        static_cast<void>(ConfigFileOps::write(fd, data, std::min(size, kSavePageBytes)));
      }
      ::_exit(0);
    }
    return ConfigFileOps::write(fd, data, size);
  }
  int fsync(int fd) override { return step(), ConfigFileOps::fsync(fd); }
  int close(int fd) override { return step(), ConfigFileOps::close(fd); }
  int rename(const char* from, const char* to) override {
    return step(), ConfigFileOps::rename(from, to);
  }
  int unlink(const char* path) override { return step(), ConfigFileOps::unlink(path); }
  int ftruncate(int fd, off_t length) override {
    return step(), ConfigFileOps::ftruncate(fd, length);
  }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return step(), ConfigFileOps::fallocate(fd, mode, offset, length);
  }
  int fchmod(int fd, mode_t mode) override { return step(), ConfigFileOps::fchmod(fd, mode); }
  int link(const char* from, const char* to) override {
    return step(), ConfigFileOps::link(from, to);
  }

 private:
  void step() {
    if (++calls == kill_at) ::_exit(0);
  }
};

// A save in place killed at any of its steps, or inside its writes, and
// then what a person does with the file. Left alone, the next load gives
// the old or the new configuration whole (the new one once the copy was
// marked written); edited, replaced or deleted, the person's file always
// stays, and a copy the save left unmarked is set aside with a WARN naming
// both, a marked one removed. No temporary outlives the load.
TEST_F(ConfigStoreTest, AKillAtAnyStepOfASaveInPlaceNeverUndoesALaterHandEdit) {
  const AppConfig old_config = linked_old_config();
  const std::string old_text = write_config_toml(old_config).value();
  AppConfig new_config = old_config;
  new_config.system_prompt = std::string(20 * 1024, 'p');
  AppConfig hand_config;
  hand_config.language = "hand";
  const std::string hand_text = write_config_toml(hand_config).value();
  const fs::path other = dir_ / "other" / "config.toml";
  const auto arrange = [&] { put_linked(old_text); };

  arrange();
  KillingOps whole;
  ASSERT_TRUE(ConfigStore(path_, whole).save(new_config, unbounded()).ok());
  struct Kill {
    int at;
    bool cut_write;
  };
  std::vector<Kill> kills;
  for (int at = 1; at <= whole.calls; ++at) {
    kills.push_back({at, false});
    if (whole.write_sizes[at] > kSavePageBytes) kills.push_back({at, true});
  }

  enum class Act { kNothing, kEditInPlace, kReplace, kDelete };
  struct Row {
    const char* name;
    Act act;
  };
  const Row rows[] = {{"left alone", Act::kNothing},
                      {"edited in place", Act::kEditInPlace},
                      {"replaced by an editor", Act::kReplace},
                      {"deleted to start afresh", Act::kDelete}};
  int copies_left = 0;
  int marked_left = 0;
  for (const Kill& kill : kills) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " after a kill at call " + std::to_string(kill.at) +
                   (kill.cut_write ? " inside the write" : ""));
      arrange();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        KillingOps ops;
        ops.kill_at = kill.at;
        ops.cut_write = kill.cut_write;
        static_cast<void>(ConfigStore(path_, ops).save(new_config, unbounded()));
        ::_exit(1);  // the kill never came
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      const bool copy_left = fs::exists(copy());
      // Marked: the save finished writing, and the copy only goes.
      const bool marked = copy_left && copy_marked();
      const bool unmarked = copy_left && !marked;
      copies_left += copy_left;
      marked_left += marked;
      switch (row.act) {
        case Act::kNothing:
          break;
        case Act::kEditInPlace:
          std::ofstream(path_, std::ios::binary | std::ios::trunc) << hand_text;
          break;
        case Act::kReplace:
          put(dir_ / "edited", hand_text);
          fs::rename(dir_ / "edited", path_);
          break;
        case Act::kDelete:
          fs::remove(path_);
          break;
      }

      auto sink = std::make_shared<base::log::RecordingSink>();
      base::log::ScopedSink scoped(sink);
      const auto loaded = ConfigStore(path_).load(unbounded());
      ASSERT_TRUE(loaded.ok()) << loaded.error().display();
      const std::vector<fs::path> aside = set_aside();
      std::vector<std::string> names = entries(path_.parent_path());
      std::erase_if(names, [&](const std::string& n) {
        // A kill while the copy was written leaves its temporary and no
        // copy: a load that finds no copy does not look for it, the next
        // save removes it.
        return n.find("set-aside") != n.npos ||
               (!copy_left && base::is_temporary_name_for(n, copy().filename().string()));
      });
      EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
      const auto warnings = sink->lines_of("tessaron_config::in_place_write");
      if (row.act == Act::kNothing) {
        EXPECT_TRUE(*loaded == old_config || *loaded == new_config);
        if (copy_left) {
          EXPECT_EQ(*loaded, marked ? new_config : old_config);
        }
        EXPECT_EQ(read(other), read(path_));
        EXPECT_TRUE(aside.empty());
        EXPECT_TRUE(warnings.empty());
        continue;
      }
      EXPECT_EQ(*loaded, row.act == Act::kDelete ? AppConfig{} : hand_config);
      ASSERT_EQ(aside.size(), unmarked ? 1u : 0u);
      ASSERT_EQ(warnings.size(), unmarked ? 1u : 0u);
      if (unmarked) {
        EXPECT_EQ(old_text_in(aside[0]), old_text);
        EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
        EXPECT_EQ(warnings[0].fields.at(0), (base::log::Field{"file", path_.string()}));
        EXPECT_EQ(warnings[0].fields.at(1), (base::log::Field{"copy", aside[0].string()}));
      }
    }
  }
  // The kills land before, while and after the copy is there, and after
  // it is marked.
  EXPECT_GT(copies_left, marked_left);
  EXPECT_GT(marked_left, 0);
  EXPECT_LT(copies_left, static_cast<int>(kills.size() * std::size(rows)));
}

// Real file system calls, the call numbered `fail_at` (from 1, of every
// call through the seam) failing with `fail_errno`.
class FailingOps : public ConfigFileOps {
 public:
  int fail_at = 0;  // 0: none
  int fail_errno = EIO;
  int calls = 0;

  int open(const char* path, int flags, mode_t mode) override {
    return fails() ? -1 : ConfigFileOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return fails() ? -1 : ConfigFileOps::write(fd, data, size);
  }
  ssize_t read(int fd, void* data, std::size_t size) override {
    return fails() ? -1 : ConfigFileOps::read(fd, data, size);
  }
  int fsync(int fd) override { return fails() ? -1 : ConfigFileOps::fsync(fd); }
  int close(int fd) override {
    const bool failed = fails();
    ConfigFileOps::close(fd);  // the descriptor goes all the same, as close(2) does
    return failed ? -1 : 0;
  }
  int rename(const char* from, const char* to) override {
    return fails() ? -1 : ConfigFileOps::rename(from, to);
  }
  int unlink(const char* path) override { return fails() ? -1 : ConfigFileOps::unlink(path); }
  int stat(const char* path, struct stat* out) override {
    return fails() ? -1 : ConfigFileOps::stat(path, out);
  }
  int lstat(const char* path, struct stat* out) override {
    return fails() ? -1 : ConfigFileOps::lstat(path, out);
  }
  int fstat(int fd, struct stat* out) override {
    return fails() ? -1 : ConfigFileOps::fstat(fd, out);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    return fails() ? -1 : ConfigFileOps::lseek(fd, offset, whence);
  }
  int flock(int fd, int operation) override {
    return fails() ? -1 : ConfigFileOps::flock(fd, operation);
  }
  int ftruncate(int fd, off_t length) override {
    return fails() ? -1 : ConfigFileOps::ftruncate(fd, length);
  }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return fails() ? -1 : ConfigFileOps::fallocate(fd, mode, offset, length);
  }
  DIR* fdopendir(int fd) override {
    if (fails()) {
      ConfigFileOps::close(fd);
      return nullptr;
    }
    return ConfigFileOps::fdopendir(fd);
  }

 private:
  bool fails() {
    if (++calls != fail_at) return false;
    errno = fail_errno;
    return true;
  }
};

// The put-back of a save cut short is a write like the save's: a load
// killed, or failing, at any of its calls (inside its write of the old
// text too) leaves a state the next load recognises and finishes, so the
// file ends with the old text, never with one no save or put-back wrote,
// and nothing is set aside. So for a copy in either form of the record,
// the first (which the last release wrote) included, whether the old text
// is shorter than the new one, as long, or longer.
TEST_F(ConfigStoreTest, APutBackCutShortIsFinishedByTheNextLoad) {
  AppConfig short_config;
  short_config.language = "old";
  AppConfig long_config = short_config;
  long_config.system_prompt = std::string(20 * 1024, 'p');
  AppConfig paged_config;  // as long as long_config, other pages
  paged_config.language = "new";
  paged_config.system_prompt = std::string(10 * 1024, 'q') + std::string(10 * 1024, 'p');
  struct Pair {
    const char* name;
    AppConfig old_config;
    AppConfig new_config;
  };
  const Pair pairs[] = {{"over a longer new text", short_config, long_config},
                        {"over a shorter new text", long_config, short_config},
                        {"over a new text as long", paged_config, long_config}};
  const fs::path other = dir_ / "other" / "config.toml";
  for (const Pair& pair : pairs) {
    for (const bool first_form : {false, true}) {
      const std::string old_text = write_config_toml(pair.old_config).value();
      const std::string new_text = write_config_toml(pair.new_config).value();
      const std::string name =
          std::string(pair.name) + (first_form ? ", a copy of the first form" : "");
      // A save killed after its new text, before it marked its copy.
      const auto arrange = [&] {
        put_linked(new_text);
        if (first_form) {
          leave_first_form_copy(old_text, new_text);
        } else {
          leave_copy(old_text, new_text);
        }
      };
      const auto check_finished = [&](const std::string& after) {
        SCOPED_TRACE(name + ", " + after);
        auto sink = std::make_shared<base::log::RecordingSink>();
        base::log::ScopedSink scoped(sink);
        const auto loaded = ConfigStore(path_).load(unbounded());
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        EXPECT_EQ(*loaded, pair.old_config);
        EXPECT_EQ(read(path_), old_text);
        EXPECT_EQ(read(other), old_text);
        EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
        EXPECT_TRUE(sink->lines_of("tessaron_config::in_place_write").empty());
      };

      arrange();
      KillingOps whole;
      ASSERT_TRUE(ConfigStore(path_, whole).load(unbounded()).ok());
      ASSERT_EQ(read(path_), old_text);
      for (int at = 1; at <= whole.calls; ++at) {
        for (const bool cut_write : {false, true}) {
          if (cut_write && whole.write_sizes[at] <= kSavePageBytes) continue;
          arrange();
          const pid_t child = ::fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            KillingOps ops;
            ops.kill_at = at;
            ops.cut_write = cut_write;
            static_cast<void>(ConfigStore(path_, ops).load(unbounded()));
            ::_exit(1);  // the kill never came
          }
          int status = 0;
          ASSERT_EQ(::waitpid(child, &status, 0), child);
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          check_finished("a kill at call " + std::to_string(at) +
                         (cut_write ? " inside the write" : ""));
        }
      }

      arrange();
      FailingOps counted;
      ASSERT_TRUE(ConfigStore(path_, counted).load(unbounded()).ok());
      for (int at = 1; at <= counted.calls; ++at) {
        for (const int error : {EIO, ENOSPC}) {
          arrange();
          FailingOps ops;
          ops.fail_at = at;
          ops.fail_errno = error;
          static_cast<void>(ConfigStore(path_, ops).load(unbounded()));
          check_finished(std::string(error == EIO ? "EIO" : "ENOSPC") + " at call " +
                         std::to_string(at));
        }
      }
    }
  }
}

// Once a save has finished writing (its copy marked), the file is the
// user's: a hand edit that sets one page back to the old text, making a
// mix of whole pages of each, is kept, and the copy only goes. A stop
// while the new text is written (the copy not yet marked) is the window
// that remains: the old text is then put back.
TEST_F(ConfigStoreTest, AHandEditAfterTheSaveFinishedWritingIsKept) {
  // The same length, differing in page 0 and page 2 only.
  AppConfig old_config;
  ProviderConfig provider;
  provider.id = "p1";
  provider.api_key = std::string(10000, 'k');
  old_config.providers.push_back(provider);
  AppConfig new_config = old_config;
  new_config.providers[0].api_key[100] = 'n';
  new_config.providers[0].api_key[9000] = 'n';
  const std::string old_text = write_config_toml(old_config).value();
  const std::string new_text = write_config_toml(new_config).value();
  ASSERT_EQ(old_text.size(), new_text.size());
  ASSERT_NE(old_text.substr(0, kSavePageBytes), new_text.substr(0, kSavePageBytes));
  ASSERT_EQ(old_text.substr(kSavePageBytes, kSavePageBytes),
            new_text.substr(kSavePageBytes, kSavePageBytes));
  ASSERT_NE(old_text.substr(2 * kSavePageBytes), new_text.substr(2 * kSavePageBytes));

  put_linked(old_text);
  KillingOps whole;
  ASSERT_TRUE(ConfigStore(path_, whole).save(new_config, unbounded()).ok());
  int marked_left = 0;
  int unmarked_left = 0;
  for (int at = 1; at <= whole.calls; ++at) {
    SCOPED_TRACE("a kill at call " + std::to_string(at));
    put_linked(old_text);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillingOps ops;
      ops.kill_at = at;
      static_cast<void>(ConfigStore(path_, ops).save(new_config, unbounded()));
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const bool copy_left = fs::exists(copy());
    const bool marked = copy_left && copy_marked();
    marked_left += marked;
    unmarked_left += copy_left && !marked;

    // The person sets page 0 back to what it was, in place.
    const std::string hand_text =
        old_text.substr(0, kSavePageBytes) + read(path_).substr(kSavePageBytes);
    std::ofstream(path_, std::ios::binary | std::ios::in) << old_text.substr(0, kSavePageBytes);
    ASSERT_EQ(read(path_), hand_text);

    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    const auto loaded = ConfigStore(path_).load(unbounded());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    if (copy_left && !marked) {
      EXPECT_EQ(*loaded, old_config);  // the window: the save never finished writing
    } else {
      EXPECT_EQ(read(path_), hand_text);
      EXPECT_EQ(*loaded, read_config_toml(hand_text).value());
    }
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_TRUE(set_aside().empty());
    EXPECT_TRUE(sink->lines_of("tessaron_config::in_place_write").empty());
  }
  EXPECT_GT(marked_left, 0);
  EXPECT_GT(unmarked_left, 0);
}

// A copy that cannot be shown to be the file's is never put back: the
// file is kept and the copy set aside, or, where the file cannot be
// written, both are left alone.
TEST_F(ConfigStoreTest, ACopyThatIsNotProvablyTheFilesIsSetAside) {
  AppConfig file_config;
  file_config.language = "file";
  const std::string file_text = write_config_toml(file_config).value();
  AppConfig copy_config;
  copy_config.language = "copy";
  const std::string copy_text = write_config_toml(copy_config).value();
  struct Case {
    const char* name;
    std::function<void()> leave;  // the copy beside the file
    bool read_only;               // the file cannot be opened for writing
    bool set_aside;
    int copy_open_errno = 0;  // an open of the copy fails with this
  };
  // A Unix socket, bound in the copy's folder by its plain name (a path may
  // be longer than a socket's address holds).
  const auto leave_socket = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = copy().filename().string();
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    {
      test::ScopedCwd in_folder(copy().parent_path());
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
          << std::strerror(errno);
    }
    ::close(fd);
  };
  const Case cases[] = {
      {"a copy of the old form, the old text alone", [&] { put(copy(), copy_text); }, false, true},
      {"a sparse copy of 64 GiB",
       [&] {
         put(copy(), "");
         ASSERT_EQ(::truncate(copy().c_str(), off_t{64} << 30), 0);
       },
       false, true},
      {"a copy made for another file",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(path_.c_str(), &st), 0);
         put(copy(), format_before_save_copy(
                         make_before_save_copy(st.st_ino + 1, copy_text, file_text).value()));
       },
       false, true},
      {"a copy of a save that wrote something else", [&] { leave_copy(copy_text, copy_text); },
       false, true},
      {"the same, beside a file that cannot be written", [&] { leave_copy(copy_text, copy_text); },
       true, false},
      // No save makes anything but a regular file there: none is followed,
      // read or waited on, and none stops the load.
      {"a directory", [&] { fs::create_directories(copy()); }, false, true},
      {"a symbolic link to a copy of the file's save",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(path_.c_str(), &st), 0);
         put(dir_ / "elsewhere",
             format_before_save_copy(
                 make_before_save_copy(st.st_ino, copy_text, file_text).value()));
         fs::create_symlink(dir_ / "elsewhere", copy());
       },
       false, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(copy().c_str(), 0600), 0); }, false, true},
      // Whatever the reason the system gives that the copy cannot be
      // opened: a socket's ENXIO, or one that no rule names.
      {"a Unix socket", leave_socket, false, true},
      {"a copy whose open fails for a reason no rule names", [&] { put(copy(), copy_text); }, false,
       true, EKEYEXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    put(path_, file_text);
    c.leave();
    const std::string left = c.read_only ? read(copy()) : std::string();
    TestOps ops;
    if (c.read_only) {
      ops.fail_call = "open-rw";
      ops.fail_name = "config.toml";
      ops.fail_errno = EROFS;
    }
    if (c.copy_open_errno != 0) {
      ops.fail_call = "open";
      ops.fail_name = copy().filename().string();
      ops.fail_errno = c.copy_open_errno;
    }
    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    const auto loaded = ConfigStore(path_, ops).load(unbounded());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(*loaded, file_config);
    EXPECT_EQ(read(path_), file_text);
    // The cap holds however large the copy claims to be.
    EXPECT_LE(ops.bytes_read[copy().string()], kMaxConfigFileBytes + 64 * 1024);
    const std::vector<fs::path> aside = set_aside();
    ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    EXPECT_EQ(fs::exists(fs::symlink_status(copy())), !c.set_aside);
    if (c.read_only) {
      EXPECT_EQ(read(copy()), left);
    }
    const auto warnings = sink->lines_of("tessaron_config::in_place_write");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields.at(0), (base::log::Field{"file", path_.string()}));
    EXPECT_EQ(warnings[0].fields.at(1),
              (base::log::Field{"copy", (c.set_aside ? aside[0] : copy()).string()}));
    // What is set aside stays aside.
    if (c.set_aside) {
      EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), file_config);
      EXPECT_EQ(set_aside().size(), 1u);
    }
  }

  // An open that fails for want of descriptors says nothing of the copy,
  // which may be the file's own: the load fails and the copy stays (an I/O
  // error likewise: APutBackCutShortIsFinishedByTheNextLoad).
  fs::remove_all(path_.parent_path());
  put(path_, file_text);
  put(copy(), copy_text);
  {
    TestOps ops;
    ops.fail_call = "open";
    ops.fail_name = copy().filename().string();
    ops.fail_errno = EMFILE;
    const auto loaded = ConfigStore(path_, ops).load(unbounded());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(),
              "IO error: open " + copy().string() + ": " + std::strerror(EMFILE));
    EXPECT_EQ(read(copy()), copy_text);
    EXPECT_TRUE(set_aside().empty());
  }

  // Beside a file that is gone, a folder is set aside too, and the
  // template takes the file's place.
  fs::remove_all(path_.parent_path());
  fs::create_directories(copy());
  EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(), AppConfig{});
  EXPECT_EQ(read(path_), config_template());
  EXPECT_EQ(set_aside().size(), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy())));
}

// A save killed while it wrote its copy leaves the copy's temporary (the
// old text, keys and all); the next save removes it, and so does a load
// that finds a copy, and nothing else of a like name. A load that finds no
// copy does not look: listing the directory is no work for every load.
TEST_F(ConfigStoreTest, LeftoverTemporariesOfTheCopyAreRemoved) {
  const std::vector<std::string> temporaries = {"config.toml.before-save.4242.0123456789ab.tmp",
                                                "config.toml.before-save.1.ffffffffffff.tmp"};
  const std::vector<std::string> kept = {
      "config.toml.before-save.4242.tmp", "config.toml.before-save.4242.0123456789AB.tmp",
      "config.toml.before-save.set-aside-20260101T000000Z",
      "other.toml.before-save.4242.0123456789ab.tmp", "config.toml.4242.0123456789ab.tmp"};
  struct Case {
    const char* name;
    bool save;
    bool with_copy;  // a copy of a save cut short is beside the file
    bool removed;
  };
  const Case cases[] = {{"save", true, false, true},
                        {"load that finds a copy", false, true, true},
                        {"load that finds none", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_.parent_path());
    put(path_, kDefaultText);
    if (c.with_copy) leave_copy(kDefaultText, "language = \"new\"\n");
    for (const auto& name : temporaries) put(path_.parent_path() / name, "api_key = \"sk-old\"\n");
    for (const auto& name : kept) put(path_.parent_path() / name, "x");
    if (c.save) {
      ASSERT_TRUE(ConfigStore(path_).save(AppConfig{}, unbounded()).ok());
    } else {
      ASSERT_TRUE(ConfigStore(path_).load(unbounded()).ok());
    }
    std::vector<std::string> expected = kept;
    expected.push_back("config.toml");
    if (!c.removed) expected.insert(expected.end(), temporaries.begin(), temporaries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(path_.parent_path()), expected);
  }
}

// Once the new text is whole and flushed the save stands, whatever its
// cleaning up meets: a copy marked written is never put back, and one that
// could not be marked goes or is set aside. Only a copy that could be
// neither marked, removed nor set aside, which the next load would put
// back, undoes it.
TEST_F(ConfigStoreTest, CleaningUpAfterTheNewTextDoesNotFailTheSave) {
  const AppConfig old_config = linked_old_config();
  const std::string old_text = write_config_toml(old_config).value();
  AppConfig new_config = old_config;
  new_config.language = "new";
  struct Case {
    const char* name;
    const char* fail_call;
    const char* fail_name;
    const char* fail_path;
    int pass_times;  // the copy's own calls pass
    int fail_times;
    std::string error;    // empty: saved
    const char* warning;  // the WARN's message start
    bool set_aside;
    // The copy left until the next load: "marked", "unmarked" or none.
    const char* copy_left;
  };
  const Case cases[] = {
      {"the marked copy cannot be removed", "unlink", "config.toml.before-save", "", 0, 1, "",
       "the copy of the old text, marked as written, could not be removed", false, "marked"},
      {"the copy can neither be marked nor removed", "open-rw,unlink", "config.toml.before-save",
       "", 0, 2, "", "saved, but the copy of the old text could not be removed", true, ""},
      // The flushes of the copy, of its directory and of the new text pass.
      {"the copy cannot be marked, nor its directory flushed", "fsync", "", "", 3, 2, "",
       "saved, but the directory could not be flushed", false, ""},
      {"the copy can neither be marked, removed nor set aside", "open-rw,unlink,rename", "",
       "before-save", 2, -1, "IO error: remove " + copy().string() + ": Input/output error",
       nullptr, false, "unmarked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_linked(old_text);
    TestOps ops;
    ops.fail_call = c.fail_call;
    ops.fail_name = c.fail_name;
    ops.fail_path = c.fail_path;
    ops.pass_times = c.pass_times;
    ops.fail_times = c.fail_times;
    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    const auto saved = ConfigStore(path_, ops).save(new_config, unbounded());
    const auto warnings = sink->lines_of("tessaron_config::in_place_write");
    if (c.error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0].message, StartsWith(c.warning));
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().display(), c.error);
      EXPECT_EQ(read(path_), old_text);
    }
    EXPECT_EQ(set_aside().size(), c.set_aside ? 1u : 0u);
    const std::string copy_left = c.copy_left;
    EXPECT_EQ(fs::exists(copy()), !copy_left.empty());
    if (!copy_left.empty()) {
      EXPECT_EQ(copy_marked(), copy_left == "marked");
    }
    // What the answer said is what the next load finds.
    EXPECT_EQ(ConfigStore(path_).load(unbounded()).value(),
              c.error.empty() ? new_config : old_config);
    EXPECT_FALSE(fs::exists(copy()));
  }
}

// Both writes of one in-place save wait for the first: each save reads the
// other's whole text as its old text, never a mixture.
TEST_F(ConfigStoreTest, SavesInPlaceFromTwoThreadsDoNotMix) {
  put(path_, "");
  fs::create_directories(dir_ / "other");
  fs::create_hard_link(path_, dir_ / "other" / "config.toml");
  std::vector<AppConfig> configs(2);
  configs[0].system_prompt = std::string(64 * 1024, 'a');
  configs[1].system_prompt = std::string(48 * 1024, 'b');
  std::latch start(2);
  std::vector<std::thread> savers;
  for (const AppConfig& config : configs) {
    savers.emplace_back([&, config] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(ConfigStore(path_).save(config, unbounded()).ok());
    });
  }
  for (auto& saver : savers) saver.join();
  const auto loaded = ConfigStore(path_).load(unbounded());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_TRUE(*loaded == configs[0] || *loaded == configs[1]);
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

// Another process that keeps the file locked (a save of its own stopped
// part way, a user's `flock -x`) holds up a load or a save only within its
// bounds: the call answers with the lock's error, nothing read or changed,
// and goes on once the lock is free. A peer that only reads (shared) holds
// up no load.
TEST_F(ConfigStoreTest, APeersLockHoldsUpNoCallPastItsBounds) {
  using namespace std::chrono_literals;
  const std::string timed_out = "IO error: lock " + path_.string() +
                                ": timed out waiting for another process that holds the lock";
  const std::string cancelled =
      "IO error: lock " + path_.string() + ": cancelled while waiting for the lock";
  AppConfig changed;
  changed.language = "fr";
  const std::string text = write_config_toml(changed).value();
  enum class Call { kLoad, kSaveInPlace, kLoadWithCopy };
  struct Case {
    const char* name;
    Call call;
    int peer;  // the peer's flock operation
    bool cancelled;
    std::string error;  // empty: the call goes on at once
  };
  const Case cases[] = {
      {"a load beside an exclusive peer", Call::kLoad, LOCK_EX, false, timed_out},
      {"a load beside a shared peer", Call::kLoad, LOCK_SH, false, ""},
      {"a cancelled load", Call::kLoad, LOCK_EX, true, cancelled},
      {"a save in place beside a reader", Call::kSaveInPlace, LOCK_SH, false, timed_out},
      {"a load that settles a copy beside a reader", Call::kLoadWithCopy, LOCK_SH, false,
       timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_linked(text);
    if (c.call == Call::kLoadWithCopy) leave_copy(text, text + "# cut short\n");
    test::LockingChild peer(path_, c.peer);
    ASSERT_TRUE(peer.locked());
    std::stop_source cancel;
    if (c.cancelled) cancel.request_stop();
    const ConfigStore store(path_);
    auto call = [&] {
      const base::WaitBounds bounds = base::WaitBounds::within(100ms, cancel.get_token());
      if (c.call == Call::kSaveInPlace) return store.save(AppConfig{}, bounds);
      auto loaded = store.load(bounds);
      if (!loaded) return base::Result<void, ConfigError>(base::Err(loaded.error()));
      EXPECT_EQ(*loaded, changed);
      return base::Result<void, ConfigError>();
    };
    const auto began = std::chrono::steady_clock::now();
    auto answered = call();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    if (c.error.empty()) {
      EXPECT_TRUE(answered) << answered.error().display();
      continue;
    }
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().display(), c.error);
    EXPECT_EQ(read(path_), text);
    EXPECT_EQ(fs::exists(copy()), c.call == Call::kLoadWithCopy);
    // Once the peer lets go, the same call goes on.
    peer.end();
    cancel = std::stop_source();
    answered = call();
    EXPECT_TRUE(answered) << answered.error().display();
    EXPECT_FALSE(fs::exists(copy()));
  }
}

// A file the user may not write is not replaced, though its directory
// would let a rename through. The saves run as an ordinary user: root may
// write any file.
TEST_F(ConfigStoreTest, SaveRefusesAFileTheUserMayNotWrite) {
  const auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << user.error();
  // Another user's file is this process's own when the saves run as
  // someone else; else it must be handed to another user.
  const bool as_self = user->uid == ::geteuid();
  const std::optional<std::string> no_other_owner =
      as_self ? test::cannot_give_files_to(test::kNobody) : std::nullopt;
  struct Case {
    const char* name;
    mode_t mode;
    bool owned;  // the file belongs to the user (else to another)
    bool refused;
  };
  const Case cases[] = {
      {"read-only to its owner", 0444, true, true},
      {"another user's, readable", 0644, false, true},
      {"the user's own, writable", 0644, true, false},
  };
  const std::string old = "language = \"old\"\n";
  std::optional<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.owned && no_other_owner) {
      skipped = std::string(c.name) + ": " + *no_other_owner;
      continue;
    }
    fs::remove_all(path_.parent_path());
    put(path_, old);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir_.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chown(path_.parent_path().c_str(), user->uid, user->gid), 0);
    if (c.owned) {
      ASSERT_EQ(::chown(path_.c_str(), user->uid, user->gid), 0);
    } else if (as_self) {
      ASSERT_EQ(::chown(path_.c_str(), test::kNobody, test::kNobody), 0);
    }
    const auto outcome = test::run_as(*user, [&] {
      auto saved = ConfigStore(path_).save(AppConfig{}, unbounded());
      return saved.ok() ? std::string("ok") : saved.error().display();
    });
    ASSERT_TRUE(outcome) << outcome.error();
    if (c.refused) {
      EXPECT_EQ(*outcome, "IO error: open " + path_.string() + ": Permission denied");
      EXPECT_EQ(read(path_), old);
      EXPECT_EQ(mode_of(path_), c.mode);
    } else {
      EXPECT_EQ(*outcome, "ok");
      EXPECT_EQ(read(path_), kDefaultText);
    }
    EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
  }
  if (skipped) GTEST_SKIP() << *skipped;
}

TEST_F(ConfigStoreTest, SaveNarrowsAWideMode) {
  put(path_, "");
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(ConfigStore(path_).save(AppConfig{}, unbounded()).ok());
  EXPECT_EQ(mode_of(path_), 0600u);
}

TEST_F(ConfigStoreTest, InjectedFailures) {
  struct Case {
    const char* name;
    const char* call;
    const char* path_part;
    bool existing;  // a valid file is in place before the operation
    bool save;      // save (else load)
  };
  const Case cases[] = {
      {"inspecting the file", "stat", "config.toml", false, false},
      {"creating the directory", "mkdir", ".tessaron", false, false},
      {"creating the temporary file", "open", ".tessaron", false, false},
      {"writing the template", "write", "", false, false},
      {"flushing the template", "fsync", "", false, false},
      {"linking the template", "link", "", false, false},
      {"opening the file", "open", "config.toml", true, false},
      {"reading the file", "read", "", true, false},
      {"creating the directory on save", "mkdir", ".tessaron", false, true},
      {"inspecting the link on save", "lstat", "config.toml", true, true},
      {"writing on save", "write", "", true, true},
      {"renaming on save", "rename", "config.toml", true, true},
  };
  const std::string old = "language = \"old\"\n";
  for (const auto& c : cases) {
    fs::remove_all(path_.parent_path());
    if (c.existing) put(path_, old);
    TestOps ops;
    ops.fail_call = c.call;
    ops.fail_path = c.path_part;
    ops.fail_errno = ENOSPC;
    ConfigStore store(path_, ops);
    std::string error;
    if (c.save) {
      auto saved = store.save(AppConfig{}, unbounded());
      ASSERT_FALSE(saved.ok()) << c.name;
      error = saved.error().display();
    } else {
      auto config = store.load(unbounded());
      ASSERT_FALSE(config.ok()) << c.name;
      error = config.error().display();
    }
    EXPECT_THAT(error, StartsWith("IO error: ")) << c.name;
    EXPECT_THAT(error, HasSubstr("No space left on device")) << c.name;
    if (c.existing) {
      EXPECT_EQ(read(path_), old) << c.name;
      EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"}) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(path_)) << c.name;
      if (fs::exists(path_.parent_path())) {
        EXPECT_TRUE(entries(path_.parent_path()).empty()) << c.name;  // no temporary left
      }
    }
  }
}

TEST_F(ConfigStoreTest, FileCreatedByAnotherLoaderFirstIsLoaded) {
  TestOps ops;
  ops.before_link = [](const char* to) {
    std::ofstream(to, std::ios::binary) << "language = \"theirs\"\n";
  };
  auto config = ConfigStore(path_, ops).load(unbounded());
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->language, "theirs");
  EXPECT_EQ(read(path_), "language = \"theirs\"\n");
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigStoreTest, TwoThreadsLoadingAMissingFileBothSucceed) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(path_.parent_path());
    std::latch start(2);
    std::optional<base::Result<AppConfig, ConfigError>> results[2];
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        results[0] = ConfigStore(path_).load(unbounded());
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        results[1] = ConfigStore(path_).load(unbounded());
      });
    }
    for (auto& result : results) {
      ASSERT_TRUE(result->ok()) << round << ": " << result->error().display();
      EXPECT_EQ(**result, AppConfig{});
    }
    EXPECT_EQ(read(path_), config_template());
    EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
  }
}

TEST(ConfigStoreDefaultPathTest, HomeDirectoryChoice) {
  EXPECT_EQ(ConfigStore::for_home("/h").path(), fs::path("/h/.tessaron/config.toml"));
  EXPECT_EQ(ConfigStore::for_home(std::nullopt).path(), fs::path("/tmp/.tessaron/config.toml"));
}

TEST_F(ConfigStoreTest, DefaultPathFollowsHome) {
  const char* old = std::getenv("HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(::setenv("HOME", dir_.c_str(), 1), 0);
  ConfigStore store = ConfigStore::open_default();
  auto config = store.load(unbounded());
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(store.path(), path_);
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(read(path_), config_template());
}

TEST_F(ConfigStoreTest, SharedTmpDirectoryMustBeOurs) {
  const fs::path shared = dir_ / "shared";
  auto ops_for = [&](TestOps& ops) {
    ops.redirect_from = "/tmp/.tessaron";
    ops.redirect_to = shared.string();
  };

  {  // Missing: created private, then used.
    TestOps ops;
    ops_for(ops);
    ConfigStore store = ConfigStore::for_home(std::nullopt, ops);
    auto config = store.load(unbounded());
    ASSERT_TRUE(config.ok()) << config.error().display();
    EXPECT_EQ(mode_of(shared) & 0777, 0700u);
    EXPECT_EQ(read(shared / "config.toml"), config_template());
    EXPECT_TRUE(store.save(AppConfig{}, unbounded()).ok());
    EXPECT_EQ(read(shared / "config.toml"), kDefaultText);
  }

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"writable by others", [&] { ::chmod(shared.c_str(), 0777); }, std::nullopt},
      {"writable by the group", [&] { ::chmod(shared.c_str(), 0770); }, std::nullopt},
      {"owned by another user", [] {}, ::geteuid() + 1},
      {"a symbolic link",
       [&] {
         fs::rename(shared, dir_ / "real");
         fs::create_symlink(dir_ / "real", shared);
       },
       std::nullopt},
      {"a file",
       [&] {
         fs::remove_all(shared);
         put(shared, "x");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared);
    fs::remove_all(dir_ / "real");
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0700);
    put(shared / "config.toml", "language = \"planted\"\n");
    c.prepare();
    TestOps ops;
    ops_for(ops);
    ops.lstat_owner = c.owner;
    ConfigStore store = ConfigStore::for_home(std::nullopt, ops);
    auto config = store.load(unbounded());
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_THAT(config.error().display(), StartsWith("IO error: ")) << c.name;
    auto saved = store.save(AppConfig{}, unbounded());
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_THAT(saved.error().display(), StartsWith("IO error: ")) << c.name;
  }
}

TEST(ConfigErrorTest, DisplayPrefixes) {
  EXPECT_EQ((ConfigError{ConfigErrorKind::kIo, "x"}).display(), "IO error: x");
  EXPECT_EQ((ConfigError{ConfigErrorKind::kParse, "y"}).display(), "Parse error: y");
  EXPECT_EQ((ConfigError{ConfigErrorKind::kSerialize, "z"}).display(), "Serialize error: z");
}

TEST(ConfigLockTest, OneMutexForTheProcess) {
  EXPECT_EQ(&config_mutex(), &config_mutex());
  std::lock_guard lock(config_mutex());
  std::jthread other([] { EXPECT_FALSE(config_mutex().try_lock()); });
}

}  // namespace config_store_test
}  // namespace tessaron::config
