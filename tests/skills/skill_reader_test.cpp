/*
 * Checks how the two skill readers treat real files: the prefix reader stops once the front matter
 * has ended, the whole-file reader takes everything up to a size cap, and both refuse irregular or
 * oversized files. Each test writes into a TempDir, calls a reader and compares the text or error.
 * Where the amount read matters, a CountingOps passed in counts bytes or fails the reads.
 */
#include "skills/skill_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "skills/frontmatter.h"
#include "support/temp_dir.h"

namespace tessaron::skills {
namespace skill_reader_test {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Counts the bytes the reader takes; can make every read fail.
class CountingOps : public SkillFileOps {
 public:
  ssize_t read(int fd, void* data, std::size_t size) override {
    // Records the size asked for, not the bytes returned, and before the forced failure, so a
    // failed read still counts here.
    largest_read = std::max(largest_read, size);
    if (fail_reads) {
      errno = EIO;
      return -1;
    }
    const ssize_t n = SkillFileOps::read(fd, data, size);
    if (n > 0) bytes += static_cast<std::size_t>(n);
    return n;
  }
  std::size_t bytes = 0;
  std::size_t largest_read = 0;
  bool fail_reads = false;
};

// `head` followed by filler up to `size` bytes.
std::string padded(std::string head, std::size_t size) {
  // resize also cuts, so `size` must be at least the length of `head`. The filler has no newline,
  // so it cannot form a closing line.
  head.resize(size, 'b');
  return head;
}

TEST(ReadFrontmatterPrefix, StopsWhereTheFrontMatterEnds) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t bytes_read;
    const char* name_key;  // the "name" the parser finds in the prefix, or ""
  };
  // A block whose closing "\n---\n" starts 2 bytes before the end of the
  // first piece.
  std::string straddling = "---\nname: s\nk: ";
  // With 4096-byte pieces the text is filled to 4094, so the first piece ends in "\n-" and the
  // second starts with "--\n"; a search confined to one piece would miss the closing line.
  straddling.resize(kPrefixPieceBytes - 2, 'v');
  straddling += "\n---\nbody";
  // A block that never closes is given up after 16 pieces (16 * 4096 = 65536) of its 102400 bytes.
  // The two "does not stop the read" files are shorter than that, so they are read to their end,
  // and the parser still finds the name.
  const Case cases[] = {
      {"closing line in the first piece", padded("---\nname: a\n---\nbody", 20000), 4096, "a"},
      {"CRLF lines", padded("---\r\nname: c\r\n---\r\nbody", 20000), 4096, "c"},
      {"closing straddles pieces 1 and 2", padded(straddling, 20000), 8192, "s"},
      {"no closing line in 100 KB", padded("---\nname: n\n", 100 * 1024), 65536, ""},
      {"no front matter: one piece", padded("plain", 20000), 4096, ""},
      {"three-byte file", "---", 3, ""},
      {"mixed CRLF closing does not stop the read", padded("---\nname: m\n---\r\nbody", 20000),
       20000, "m"},
      {"longer hyphen line does not stop the read", padded("---\nname: h\n----\nbody", 9000), 9000,
       "h"},
      {"empty file", "", 0, ""},
  };
  TempDir dir("skills-prefix");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "SKILL.md";
    write_file(path, c.content);
    CountingOps ops;
    const auto text = read_frontmatter_prefix(path, ops);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(ops.bytes, c.bytes_read);
    EXPECT_LE(ops.largest_read, kPrefixPieceBytes);
    EXPECT_EQ(*text, c.content.substr(0, c.bytes_read));
    const ParsedFrontMatter parsed = parse_frontmatter(*text);
    const auto it = parsed.keys.find("name");
    EXPECT_EQ(it == parsed.keys.end() ? "" : std::get<std::string>(it->second), c.name_key);
  }
}

TEST(ReadFrontmatterPrefix, ReplacesInvalidUtf8) {
  TempDir dir("skills-prefix");
  const fs::path path = dir / "SKILL.md";
  write_file(path, padded("---\nname: a\ndescription: x\xff\n---\n", 10000));
  CountingOps ops;
  const auto text = read_frontmatter_prefix(path, ops);
  ASSERT_TRUE(text);
  EXPECT_EQ(ops.bytes, 4096u);
  // The one bad byte becomes the three bytes of U+FFFD, so the text can be longer than the bytes
  // counted above.
  EXPECT_TRUE(text->starts_with("---\nname: a\ndescription: x\xEF\xBF\xBD\n---\n"));
}

TEST(SkillReaders, RefuseWhatIsNotARegularFile) {
  TempDir dir("skills-reader");
  const fs::path fifo = dir / "fifo.md";
  // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir / "zero.md";
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(dir / "dir.md");
  for (const fs::path& path : {fifo, zero, dir / "dir.md", dir / "missing.md"}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(read_frontmatter_prefix(path));
    EXPECT_FALSE(read_skill_file(path));
  }
  const auto refused = read_skill_file(fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open " + fifo.string() + ": not a regular file");

  // A link to a regular file is read through.
  write_file(dir / "real.md", "---\nname: r\n---\n");
  fs::create_symlink(dir / "real.md", dir / "link.md");
  EXPECT_TRUE(read_frontmatter_prefix(dir / "link.md"));
  EXPECT_TRUE(read_skill_file(dir / "link.md"));
}

TEST(SkillReaders, ReportReadErrors) {
  TempDir dir("skills-reader");
  write_file(dir / "SKILL.md", "---\nname: a\n---\n");
  CountingOps ops;
  ops.fail_reads = true;
  const auto prefix = read_frontmatter_prefix(dir / "SKILL.md", ops);
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error(), "read " + (dir / "SKILL.md").string() + ": Input/output error");
  EXPECT_FALSE(read_skill_file(dir / "SKILL.md", ops));
}

TEST(ReadSkillFile, ReadsWholeValidUtf8) {
  TempDir dir("skills-reader");
  // Longer than the 65536 bytes at which the prefix reader gives up, so that limit must not apply
  // to the whole read.
  const std::string big = padded("---\nname: a\n---\n\xc3\xa9", 300000);
  write_file(dir / "ok.md", big);
  const auto whole = read_skill_file(dir / "ok.md");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big);

  // The byte that the prefix reader replaces makes the whole read fail.
  write_file(dir / "bad.md", "---\nname: a\n---\n\xff");
  const auto bad = read_skill_file(dir / "bad.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "read " + (dir / "bad.md").string() + ": stream did not contain valid UTF-8");
}

// A project's SKILL.md comes with the workspace: the bytes read count, not
// the size the file reports.
TEST(ReadSkillFile, TheCapCountsTheBytesRead) {
  TempDir dir("skills-reader");
  write_file(dir / "exact.md", padded("---\nname: a\n---\n", kSkillFileMaxBytes));
  write_file(dir / "over.md", padded("---\nname: a\n---\n", kSkillFileMaxBytes + 1));
  // Reports size 0 and reads on for hundreds of GiB.
  fs::create_symlink("/proc/self/pagemap", dir / "SKILL.md");
  const std::string too_large = ": file is larger than 1048576 bytes";
  struct Case {
    const char* name;
    std::string error;  // empty: read whole
  } cases[] = {
      {"exact.md", ""},
      {"over.md", "read " + (dir / "over.md").string() + too_large},
      {"SKILL.md", "read " + (dir / "SKILL.md").string() + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingOps ops;
    const auto whole = read_skill_file(dir / c.name, ops);
    // The slack leaves room to read slightly past the cap, which shows that more follows. The
    // pagemap file takes only offsets and lengths that are multiples of 8, so a one-byte probe
    // there would end in EINVAL, not in the expected error.
    EXPECT_LE(ops.bytes, kSkillFileMaxBytes + 64);
    if (c.error.empty()) {
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(whole->size(), kSkillFileMaxBytes);
    } else {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), c.error);
    }
    // Discovery reads only the front matter, and refuses what the whole
    // read refuses: no skill is listed that cannot be looked up.
    CountingOps prefix_ops;
    // The pagemap link reports size 0, so the prefix reader can learn that it is too large only by
    // reading up to the cap, past its usual stopping point.
    const auto prefix = read_frontmatter_prefix(dir / c.name, prefix_ops);
    EXPECT_LE(prefix_ops.bytes, kSkillFileMaxBytes + 64);
    if (c.error.empty()) {
      ASSERT_TRUE(prefix) << prefix.error();
      EXPECT_EQ(prefix_ops.bytes, kPrefixPieceBytes) << "the size is known: no more is read";
    } else {
      ASSERT_FALSE(prefix);
      EXPECT_EQ(prefix.error(), c.error);
    }
  }
}

}  // namespace skill_reader_test
}  // namespace tessaron::skills
