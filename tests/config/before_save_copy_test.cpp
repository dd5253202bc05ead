/*
 * Builds the record that a save keeps of the old text, turns it into bytes and back, and uses it
 * to judge what a file holds. Texts go through make_before_save_copy and format_before_save_copy,
 * and parse_before_save_copy must give back an equal copy or nothing at all. The last test hands
 * holds_state_of_save file texts pieced together from the same two texts the copy was made from.
 * Everything stays in memory; no file is opened.
 */
#include "config/before_save_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/toml_reader.h"

namespace tessaron::config {
namespace before_save_copy_test {

constexpr std::size_t kPage = kSavePageBytes;

// A text of `size` bytes, distinct for each `seed`, in TOML comments so
// that it also reads as a configuration.
std::string text_of(std::size_t size, char seed) {
  // Each round adds 64 bytes (2 + 61 + 1), so the resize may cut the last line short. A cut
  // comment is still a comment: size 10 gives "# nnnnnnnn".
  std::string text;
  while (text.size() < size) text += "# " + std::string(61, seed) + "\n";
  text.resize(size);
  return text;
}

// The inode is an arbitrary fixed number, since no file stands behind the texts. Pass only texts a
// copy can be made from, as the result is unwrapped unchecked.
BeforeSaveCopy copy_of(const std::string& old_text, const std::string& new_text) {
  return make_before_save_copy(4242, old_text, new_text).value();
}

TEST(BeforeSaveCopy, ReadsBackWhatItWritesAndStillLoadsAsTheOldText) {
  const std::string old_text = "language = \"old\"\n# a comment\n";
  // The old text is 29 bytes long. The new sizes give 0, 1, 1 and 3 pages by rounding up: 10 bytes
  // still need a digest of their own, and 2 * kPage + 1 bytes need a third one for the single last
  // byte.
  for (const std::size_t new_size : {std::size_t{0}, std::size_t{10}, kPage, 2 * kPage + 1}) {
    SCOPED_TRACE(new_size);
    const BeforeSaveCopy copy = copy_of(old_text, text_of(new_size, 'n'));
    EXPECT_EQ(copy.new_page_sha256.size(), (new_size + kPage - 1) / kPage);
    // Only a new text past the old one's end has bytes after it in its page.
    EXPECT_EQ(copy.new_past_old_sha256.empty(), new_size <= old_text.size());
    const std::string bytes = format_before_save_copy(copy);
    EXPECT_EQ(parse_before_save_copy(bytes), copy);
    // A person who renames the copy over the file gets the old configuration.
    EXPECT_EQ(read_config_toml(bytes).value(), read_config_toml(old_text).value());

    // The mark, written in place, is the record of a finished save.
    EXPECT_FALSE(copy.written);
    std::string marked = bytes;
    ASSERT_EQ(marked.substr(written_mark_offset(), kWrittenMark.size()), "writing");
    // Both states are seven bytes long, so the mark overwrites the state without moving anything
    // after it. The comparison with the formatted copy also shows that no other byte of the record
    // depends on the flag.
    marked.replace(written_mark_offset(), kWrittenMark.size(), kWrittenMark);
    BeforeSaveCopy written = copy;
    written.written = true;
    EXPECT_EQ(marked, format_before_save_copy(written));
    EXPECT_EQ(parse_before_save_copy(marked), written);
  }
}

// A copy an earlier version left (no state, nothing past the old end)
// still reads, as a save still writing.
TEST(BeforeSaveCopy, ACopyOfTheFirstFormStillReads) {
  // The old text ends exactly on a page boundary, so no page of the new text straddles that end
  // and the extra digest is absent although the new text is longer. The first form has no line for
  // that digest, so a pair that needed one could not come back equal.
  const BeforeSaveCopy copy = copy_of(text_of(2 * kPage, 'o'), text_of(3 * kPage + 9, 'n'));
  ASSERT_TRUE(copy.new_past_old_sha256.empty());
  std::string bytes = format_before_save_copy(copy);
  bytes.replace(bytes.find("copy 2"), 6, "copy 1");
  bytes.erase(bytes.find("# save: "), std::string("# save: writing\n").size());
  EXPECT_EQ(parse_before_save_copy(bytes), copy);
}

// After the first two cases, each one spoils a good record in a single place, so a refusal can be
// put down to that place.
TEST(BeforeSaveCopy, AnythingButAWholeRecordIsNoRecord) {
  const BeforeSaveCopy copy = copy_of("old = 1\n", text_of(kPage + 5, 'n'));
  const std::string bytes = format_before_save_copy(copy);
  const std::size_t first_page = bytes.find("# new page: ");
  const std::size_t old_line = bytes.find("# old text: ");
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string upper = bytes;
  upper[bytes.find("sha256 ") + 7] = 'A';
  // The state passed in must be as long as the mark, or the bytes after it would move and the case
  // would fail for another reason. The deduced return type is a string by value, so b is copied
  // out before it goes.
  const auto with_state = [&](std::string_view state) {
    std::string b = bytes;
    return b.replace(written_mark_offset(), kWrittenMark.size(), state);
  };
  // The old text ends inside a page the new text runs past.
  const BeforeSaveCopy past = copy_of("old = 1\n", text_of(kPage + 5, 'n'));
  ASSERT_FALSE(past.new_past_old_sha256.empty());
  const std::string past_bytes = format_before_save_copy(past);
  const std::size_t past_line = past_bytes.find("# new past the old end: ");
  const std::string past_text = past_bytes.substr(past_line, 31 + 64 + 1);
  // With the shorter text as the new one, the record has no line past the old end. Inserting a
  // well-formed one must still make it invalid.
  const BeforeSaveCopy shorter = copy_of(text_of(kPage + 5, 'o'), "new = 1\n");
  const std::string shorter_bytes = format_before_save_copy(shorter);
  const std::size_t shorter_old_line = shorter_bytes.find("# old text: ");
  // A new text of kPage + 5 bytes has two page lines, so removing one leaves too few and adding a
  // third leaves too many. The added line reuses a digest from the copy, so that its form is not
  // what is wrong.
  const Case cases[] = {
      {"a copy of the old form: the old text alone", copy.old_text},
      {"empty", ""},
      {"cut inside the record", bytes.substr(0, old_line + 5)},
      {"the old text cut short", bytes.substr(0, bytes.size() - 1)},
      {"more than the old text", bytes + "x"},
      {"a page line missing",
       bytes.substr(0, first_page) + bytes.substr(bytes.find('\n', first_page) + 1)},
      {"a page line too many", bytes.substr(0, old_line) + "# new page: " + copy.new_sha256 + "\n" +
                                   bytes.substr(old_line)},
      {"a digest in capitals", upper},
      {"a state that is neither writing nor written", with_state("wrotten")},
      {"the first form with a state line",
       [&] {
         std::string b = bytes;
         return b.replace(b.find("copy 2"), 6, "copy 1");
       }()},
      {"the line past the old end missing",
       past_bytes.substr(0, past_line) + past_bytes.substr(past_line + past_text.size())},
      {"a line past the old end where the new text is shorter",
       shorter_bytes.substr(0, shorter_old_line) + past_text +
           shorter_bytes.substr(shorter_old_line)},
      {"a signed inode",
       [&] {
         std::string b = bytes;
         return b.replace(b.find("inode ") + 6, 0, "+");
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_before_save_copy(c.bytes), std::nullopt) << c.name;
  }
}

// Every state a save from `old` to `new` passes through, page by page, and
// what a person may make of the file instead.
TEST(BeforeSaveCopy, OnlyTheStatesOfTheSaveAreItsOwn) {
  struct Case {
    const char* name;
    std::size_t old_size;
    std::size_t new_size;
    // The file's text from the old text `o` and the new text `n`.
    std::string (*file)(const std::string& o, const std::string& n);
    bool ours;
  };
  using S = const std::string&;
  // Accepted and refused files often differ by a byte or so. For a new text of 3 * kPage + 100
  // bytes, a file grown to 2 * kPage is accepted, but 2 * kPage + 1 is not, as it ends neither on
  // a page boundary nor where a text ends. With an old text of 121 bytes, new bytes may follow
  // from offset 121 inside the first page, but an X at that offset is refused. An empty file is
  // refused too, though 0 is a multiple of the page size.
  const Case cases[] = {
      {"the old text, nothing written yet", 3 * kPage + 100, kPage + 7, [](S o, S) { return o; },
       true},
      {"a longer new text, whole", kPage + 7, 3 * kPage + 100, [](S, S n) { return n; }, true},
      {"a shorter new text, whole", 3 * kPage + 100, kPage + 7, [](S, S n) { return n; }, true},
      {"a shorter new text before the cut", 3 * kPage + 100, kPage + 7,
       [](S o, S n) { return n + o.substr(n.size()); }, true},
      {"one page written over a longer old text", 3 * kPage + 100, 2 * kPage + 9,
       [](S o, S n) { return n.substr(0, kPage) + o.substr(kPage); }, true},
      {"a longer new text grown by whole pages", kPage + 7, 3 * kPage + 100,
       [](S, S n) { return n.substr(0, 2 * kPage); }, true},
      // A put-back of the old text over any of those states, cut short.
      {"a put-back over a longer new text before its cut", 121, 20116,
       [](S o, S n) { return o + n.substr(o.size()); }, true},
      {"a put-back over a longer new text, ending on a page boundary", 2 * kPage, 5 * kPage + 9,
       [](S o, S n) { return o + n.substr(o.size()); }, true},
      {"a put-back of one page over the new text", 2 * kPage + 100, 5 * kPage + 9,
       [](S o, S n) { return o.substr(0, kPage) + n.substr(kPage); }, true},
      {"a put-back over a shorter new text, grown by whole pages", 3 * kPage + 100, kPage + 7,
       [](S o, S) { return o.substr(0, 2 * kPage); }, true},
      {"a put-back over the new text grown by pages, before its cut", 121, 3 * kPage + 100,
       [](S o, S n) { return o + n.substr(o.size(), 2 * kPage - o.size()); }, true},
      {"a put-back cut inside a page", 2 * kPage + 100, 5 * kPage + 9,
       [](S o, S n) { return o.substr(0, 100) + n.substr(100); }, false},
      {"the old text's end, then bytes the new text does not hold", 121, 20116,
       [](S o, S n) { return o + "X" + n.substr(o.size() + 1); }, false},

      {"pages of each, as a crash keeps them", 3 * kPage + 100, 3 * kPage + 100,
       [](S o, S n) { return o.substr(0, kPage) + n.substr(kPage, kPage) + o.substr(2 * kPage); },
       true},
      {"cut short inside a page", 3 * kPage + 100, 2 * kPage + 9,
       [](S o, S n) { return n.substr(0, 100) + o.substr(100); }, false},
      {"grown to no page boundary", kPage + 7, 3 * kPage + 100,
       [](S, S n) { return n.substr(0, 2 * kPage + 1); }, false},
      {"one byte of the old text edited", 3 * kPage + 100, kPage + 7,
       [](S o, S) { return "X" + o.substr(1); }, false},
      {"one byte of the new text edited", kPage + 7, 3 * kPage + 100,
       [](S, S n) { return n.substr(0, n.size() - 1) + "X"; }, false},
      {"the old text cut by hand", 3 * kPage + 100, kPage + 7,
       [](S o, S) { return o.substr(0, 2 * kPage + 50); }, false},
      {"a line added to the new text", kPage + 7, 3 * kPage + 100,
       [](S, S n) { return n + "language = \"hand\"\n"; }, false},
      {"a new text of its own", 100, 200, [](S, S) { return text_of(150, 'h'); }, false},
      {"emptied", 100, 200, [](S, S) { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string o = text_of(c.old_size, 'o');
    const std::string n = text_of(c.new_size, 'n');
    EXPECT_EQ(holds_state_of_save(copy_of(o, n), c.file(o, n)).value(), c.ours);
  }
}

}  // namespace before_save_copy_test
}  // namespace tessaron::config
