#include "config/config_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_lock.h"
#include "config/config_template.h"

namespace tessaron::config {
namespace config_store_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  std::string fail_call;  // "stat", "lstat", "mkdir", "open", "read", "link", "write", ...
  std::string fail_path;  // only calls on a path containing this (empty: any)
  int fail_errno = EIO;
  std::function<void(const char* to)> before_link;
  std::string redirect_from;
  std::string redirect_to;
  std::vector<std::string> calls;

  int open(const char* path, int flags, mode_t mode) override {
    auto p = map(path);
    if (fails("open", p)) return -1;
    return ConfigFileOps::open(p.c_str(), flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (fails("write", "")) return -1;
    return ConfigFileOps::write(fd, data, size);
  }
  int fsync(int fd) override { return fails("fsync", "") ? -1 : ConfigFileOps::fsync(fd); }
  int ftruncate(int fd, off_t length) override {
    return fails("ftruncate", "") ? -1 : ConfigFileOps::ftruncate(fd, length);
  }
  int rename(const char* from, const char* to) override {
    auto f = map(from);
    auto t = map(to);
    if (fails("rename", t)) return -1;
    return ConfigFileOps::rename(f.c_str(), t.c_str());
  }
  int unlink(const char* path) override { return ConfigFileOps::unlink(map(path).c_str()); }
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
    return fails("read", "") ? -1 : ConfigFileOps::read(fd, data, size);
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

 private:
  std::string map(const char* path) const {
    std::string p(path);
    if (!redirect_from.empty() && p.starts_with(redirect_from)) {
      return redirect_to + p.substr(redirect_from.size());
    }
    return p;
  }
  bool fails(const std::string& call, const std::string& path) {
    if (call != fail_call) return false;
    if (!fail_path.empty() && path.find(fail_path) == std::string::npos) return false;
    errno = fail_errno;
    return true;
  }
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "config_store_test.XXXXXX").string();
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
  auto config = store.load();
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(*config, AppConfig{});
  EXPECT_EQ(read(path_), config_template());
  EXPECT_EQ(mode_of(path_.parent_path()) & 0077, 0u);
  EXPECT_EQ(mode_of(path_) & 0077, 0u);
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});

  // The second load parses the template.
  auto again = store.load();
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
    auto config = ConfigStore(path_).load();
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
  auto config = ConfigStore(path_).load();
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
    auto config = ConfigStore(path_).load();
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
        auto saved = store.save(AppConfig{});
        ASSERT_FALSE(saved.ok());
        error = saved.error().display();
      } else {
        auto loaded = store.load();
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
    auto saved = store.save(AppConfig{});
    auto loaded = store.load();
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
      auto config = ConfigStore(path_, ops).load();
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
  ASSERT_TRUE(store.save(AppConfig{}).ok());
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
  ASSERT_TRUE(store.save(config).ok());
  EXPECT_THAT(read(path_), HasSubstr("models = []\n"));
  EXPECT_THAT(read(path_), HasSubstr("\n[channels]\n"));
  auto back = store.load();
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, config);
  ASSERT_TRUE(back->channels.has_value());
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigStoreTest, CommentsAndIgnoredKeysAreGoneAfterASave) {
  put(path_, "# mine\nversion = 2\n[defaults]\nprovider = \"p\"\nextra = 1\n");
  ConfigStore store(path_);
  auto config = store.load();
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(store.save(*config).ok());
  EXPECT_EQ(read(path_),
            "providers = []\n\n[defaults]\nprovider = \"p\"\nmodel = \"\"\n\n[compaction]\n"
            "enabled = true\n");
}

TEST_F(ConfigStoreTest, UnwritableConfigurationLeavesTheFileAlone) {
  const std::string old = "[channels]\nweixin = nan\n";
  put(path_, old);
  ConfigStore store(path_);
  auto config = store.load();
  ASSERT_TRUE(config.ok()) << config.error().display();
  auto saved = store.save(*config);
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
  ::chmod((real_dir / "config.toml").c_str(), 0400);
  // A relative link, resolved against the link's own directory.
  fs::create_symlink("../dotfiles/config.toml", path_);

  ASSERT_TRUE(ConfigStore(path_).save(AppConfig{}).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(real_dir / "config.toml"), kDefaultText);
  EXPECT_EQ(mode_of(real_dir / "config.toml"), 0400u);  // the stricter mode stays
  EXPECT_EQ(entries(real_dir), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

// A file with other hard links (a dotfiles checkout) is written in place:
// replacing it would leave the other names with the old text.
TEST_F(ConfigStoreTest, SaveWritesAHardLinkedFileInPlace) {
  const fs::path dotfiles = dir_ / "dotfiles" / "config.toml";
  const fs::path link = dir_ / "dotfiles" / "link.toml";
  const std::string long_old = "language = \"old\"\n# " + std::string(3000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string old_text;
    bool second_name;  // dotfiles/config.toml is a hard link of the file
    bool via_symlink;  // the configuration path is a symbolic link to it
    const char* fail_call;
    std::string error;  // empty: the save succeeds
  };
  const Case cases[] = {
      {"a longer old text is cut to the new one", long_old, true, false, "", ""},
      {"a shorter old text", "", true, false, "", ""},
      {"through a symbolic link to the linked file", long_old, true, true, "", ""},
      {"a failed write", long_old, true, false, "write",
       "IO error: write " + path_.string() + ": No space left on device"},
      {"a failed truncation", long_old, true, false, "ftruncate",
       "IO error: write " + path_.string() + ": No space left on device"},
      {"a failed flush", long_old, true, false, "fsync",
       "IO error: write " + path_.string() + ": No space left on device"},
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
    ops.fail_errno = ENOSPC;
    auto saved = ConfigStore(path_, ops).save(AppConfig{});
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(mode_of(dotfiles), 0644u);
    if (c.error.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().display();
      EXPECT_EQ(read(dotfiles), kDefaultText);
      EXPECT_EQ(ConfigStore(dotfiles).load().value(), AppConfig{});
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().display(), c.error);
    }
    EXPECT_EQ(entries(path_.parent_path()), std::vector<std::string>{"config.toml"});
  }
}

// Runs `body` as the unprivileged user 65534 in a child process and returns
// what it returns; nullopt when this machine cannot switch to that user.
std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const std::string text = body();
    const bool written =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A file the user may not write is not replaced, though its directory
// would let a rename through. (Root may write any file: the saves run as
// an unprivileged user.)
TEST_F(ConfigStoreTest, SaveRefusesAFileTheUserMayNotWrite) {
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  struct Case {
    const char* name;
    mode_t mode;
    bool owned;  // the file belongs to the user (else to root)
    bool refused;
  };
  const Case cases[] = {
      {"read-only to its owner", 0444, true, true},
      {"another user's, readable", 0644, false, true},
      {"the user's own, writable", 0644, true, false},
  };
  const std::string old = "language = \"old\"\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.owned && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove_all(path_.parent_path());
    put(path_, old);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir_.c_str(), user, group), 0);
      ASSERT_EQ(::chown(path_.parent_path().c_str(), user, group), 0);
      ASSERT_EQ(::chown(path_.c_str(), c.owned ? user : 0, c.owned ? group : 0), 0);
    }
    const auto outcome = run_as_nobody([&] {
      auto saved = ConfigStore(path_).save(AppConfig{});
      return saved.ok() ? std::string("ok") : saved.error().display();
    });
    if (!outcome) GTEST_SKIP() << "cannot run as an unprivileged user here";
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
}

TEST_F(ConfigStoreTest, SaveNarrowsAWideMode) {
  put(path_, "");
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(ConfigStore(path_).save(AppConfig{}).ok());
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
      auto saved = store.save(AppConfig{});
      ASSERT_FALSE(saved.ok()) << c.name;
      error = saved.error().display();
    } else {
      auto config = store.load();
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
  auto config = ConfigStore(path_, ops).load();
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
        results[0] = ConfigStore(path_).load();
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        results[1] = ConfigStore(path_).load();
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
  auto config = store.load();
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
    auto config = store.load();
    ASSERT_TRUE(config.ok()) << config.error().display();
    EXPECT_EQ(mode_of(shared) & 0777, 0700u);
    EXPECT_EQ(read(shared / "config.toml"), config_template());
    EXPECT_TRUE(store.save(AppConfig{}).ok());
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
    auto config = store.load();
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_THAT(config.error().display(), StartsWith("IO error: ")) << c.name;
    auto saved = store.save(AppConfig{});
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
