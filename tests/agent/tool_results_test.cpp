/*
 * Checks how tool results are cut down before they enter the model's history, and how the full
 * text is kept on disk. Binary blocks become a notice, an oversize text is written to a private
 * file and replaced by a preview with the file's path, and a turn whose results are too large
 * together has its largest ones saved as well. The calls supply the tool names, which matter
 * because results of "read" are exempt from saving. The last tests use the file-writing layer
 * directly, including the case where its directory is refused and the history gets a failure text
 * instead.
 */
#include "agent/tool_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tool_result_spill.h"
#include "agent_fakes.h"
#include "support/temp_dir.h"

namespace tessaron::agent {
namespace tool_results_test {

using namespace fakes;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

ai::UserContentBlock plain(std::string id, std::string text, bool is_error = false) {
  return ai::UserContentBlock::ToolResult{std::move(id), ai::ToolResultContent(std::move(text)),
                                          is_error};
}

ai::UserContentBlock listed(std::string id, ai::ToolResultContent::Blocks blocks) {
  return ai::UserContentBlock::ToolResult{std::move(id), ai::ToolResultContent(std::move(blocks)),
                                          false};
}

// Throws std::bad_variant_access when the block holds something other than a tool result.
const ai::UserContentBlock::ToolResult& result_of(const ai::UserContentBlock& block) {
  return std::get<ai::UserContentBlock::ToolResult>(block.value);
}

// Works for both forms of content, a single string and a list of blocks, so that the tests can
// compare either by its text.
std::string text_of(const ai::UserContentBlock& block) {
  return result_of(block).content.as_text();
}

tools::ToolCall call(std::string id, std::string name) {
  return {std::move(id), std::move(name), {}};
}

// The saved file named in a replaced text.
fs::path saved_path(const std::string& text) {
  const std::string key = "Full output saved to: ";
  const auto at = text.find(key);
  // An empty path means that the text names no file, which the tests use as the sign of a result
  // that was not saved.
  if (at == std::string::npos) return {};
  // The path runs to the end of its line, so the length is the distance to the line feed less the
  // length of the key.
  const auto end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

using test::read_file;

// The order of the members matters: env is made from environment and so must be declared after it.
struct SpillFixture {
  TestEnvironment environment;
  RunEnvironment env = environment.env();
};

TEST(PrepareToolResults, SingleOversizeTextIsSavedWithAPreview) {
  SpillFixture f;
  // The limit for a single result is inclusive: 100000 characters stay as they are and 100001 are
  // saved.
  const std::string exact(100000, 'a');
  const std::string over(100001, 'b');
  std::vector<ai::UserContentBlock> blocks{plain("exact", exact), plain("over:1/x", over)};

  // Without any calls the tool names are unknown, and the results are handled like those of a tool
  // other than "read".
  auto out = prepare_tool_results_for_history({}, blocks, f.env);

  EXPECT_EQ(text_of(out[0]), exact);
  const std::string replaced = text_of(out[1]);
  const fs::path path = saved_path(replaced);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path(), tool_result_spill_dir(f.environment.temp_dir()));
  // The id "over:1/x" cannot serve as part of a file name because of its slash; ":" and "/" each
  // become "_". The rest of the name varies, so only its start is compared.
  EXPECT_THAT(path.filename().string(), StartsWith(std::to_string(::getpid()) + "-over_1_x-"));
  EXPECT_EQ(read_file(path), over);
  EXPECT_EQ(replaced,
            "<persisted-output>\nThis non-read tool result was too large (100001 characters).\n"
            "Full output saved to: " +
                path.string() +
                "\nThis is a tool-result preview, not a source-file/read pagination signal.\n"
                "Use the read tool on this saved path with offset/limit only if a specific "
                "section is needed.\n\nPreview (first 1500 chars):\n" +
                std::string(1500, 'b') + "\n...\n</persisted-output>");
  // The replacement keeps the block's form.
  EXPECT_TRUE(std::holds_alternative<std::string>(result_of(out[1]).content.value));
}

TEST(PrepareToolResults, PreviewEndsAtALineFeedBeyondByte750) {
  std::string e_acute;
  // Each character takes two bytes, so 400 of them fill 800 bytes. This keeps byte offsets and
  // character counts apart in the first case.
  for (int i = 0; i < 400; ++i) e_acute += "\xC3\xA9";
  const std::string tail(100000, 'z');
  struct Case {
    const char* name;
    std::string text;
    std::string preview;
    std::size_t preview_chars;
  };
  // The preview is at most 1500 characters and is cut after a line feed if that lies far enough
  // in. At byte 800 it does, giving 400 + 1 = 401 characters. At byte 750 it does not, since the
  // bound is exclusive, so the preview runs its full length: 750 + 1 + 749 = 1500.
  const Case cases[] = {
      {"line feed at byte 800 (character 400)", e_acute + "\n" + tail, e_acute + "\n", 401},
      {"line feed at byte 750", std::string(750, 'a') + "\n" + tail,
       std::string(750, 'a') + "\n" + std::string(749, 'z'), 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillFixture f;
    std::vector<ai::UserContentBlock> blocks{listed("id", {ai::ToolResultBlock::Text{c.text}})};
    auto out = prepare_tool_results_for_history({}, blocks, f.env);
    const auto& content = std::get<ai::ToolResultContent::Blocks>(result_of(out[0]).content.value);
    // A result that came as a list stays a list, now with a single text block.
    ASSERT_EQ(content.size(), 1u);
    EXPECT_THAT(text_of(out[0]),
                HasSubstr("Preview (first " + std::to_string(c.preview_chars) + " chars):\n" +
                          c.preview + "\n...\n</persisted-output>"));
  }
}

TEST(PrepareToolResults, TurnTotalSavesTheLargestFirst) {
  SpillFixture f;
  // Each text is below the limit for one result, but the three make 270000 together, which is too
  // much for a turn. Saving one leaves 180000 and its preview, which fits. Among equal sizes the
  // first is taken.
  const std::string ninety(90000, 'n');
  std::vector<ai::UserContentBlock> blocks{plain("a", ninety), plain("b", ninety),
                                           plain("c", ninety)};
  auto out = prepare_tool_results_for_history({}, blocks, f.env);
  EXPECT_THAT(text_of(out[0]), StartsWith("<persisted-output>"));
  EXPECT_EQ(text_of(out[1]), ninety);
  EXPECT_EQ(text_of(out[2]), ninety);

  // A read result is never saved but counts towards the total; a short result
  // saved in this pass keeps its whole text as the preview.
  const std::string big_read(300000, 'r');
  // The read result alone exceeds the turn's total, so the grep result is saved although it has
  // just 1200 characters and saving it cannot bring the total under the limit.
  std::vector<ai::UserContentBlock> mixed{plain("r", big_read), plain("s", std::string(1200, 's'))};
  auto shaped = prepare_tool_results_for_history(
      std::vector<tools::ToolCall>{call("r", "read"), call("s", "grep")}, mixed, f.env);
  EXPECT_EQ(text_of(shaped[0]), big_read);
  EXPECT_THAT(text_of(shaped[1]), HasSubstr("Preview (first 1200 chars):\n" +
                                            std::string(1200, 's') + "\n</persisted-output>"));
  // The "..." line marks a cut. With 1200 of at most 1500 characters nothing was cut, so it must
  // be absent.
  EXPECT_THAT(text_of(shaped[1]), ::testing::Not(HasSubstr("\n...\n")));
}

// A list of text blocks and a notice of omitted images are measured by their
// whole text and saved like a single text, so neither grows the history
// without bound.
TEST(PrepareToolResults, TextListsAndImageNoticesAreMeasuredAndSaved) {
  // Text blocks are joined with a line feed before they are measured. Two of sixty make 120001
  // characters, over the limit for one result; two of forty make 80001, under it, but three such
  // lists make 240003 and exceed the turn's total.
  const std::string sixty(60000, 's');
  const std::string forty(40000, 'f');
  const std::string long_caption(150000, 'c');
  const ai::ToolResultBlock png = ai::ToolResultBlock::Image{
      ai::ImageSource{"base64", ai::ImageMediaType::kPng, "AAA", std::nullopt}};
  auto two_texts = [](const std::string& a, const std::string& b) {
    return ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{a},
                                         ai::ToolResultBlock::Text{b}};
  };
  // The notice is itself longer than 100000 characters because it repeats the caption. It starts
  // with the marker that exempts incoming text from saving, yet a notice made in the same pass is
  // still measured.
  const std::string notice =
      "<persisted-output>\nThis tool result contained 1 non-text block(s); binary payloads were "
      "omitted from model history.\nThe live tool event still carried the original payload.\n\n"
      "Preserved text blocks:\n" +
      long_caption + "\n</persisted-output>";
  struct Case {
    const char* name;
    std::vector<ai::UserContentBlock> blocks;
    std::string tool;
    std::vector<std::string> saved;  // per block: the file's text, or "" when kept
  } cases[] = {
      {"two text blocks over the limit together",
       {listed("a", two_texts(sixty, sixty))},
       "grep",
       {sixty + "\n" + sixty}},
      {"lists of text blocks count towards the turn's total",
       {listed("a", two_texts(forty, forty)), listed("b", two_texts(forty, forty)),
        listed("c", two_texts(forty, forty))},
       "grep",
       {forty + "\n" + forty, "", ""}},
      {"a notice that keeps a long text",
       {listed("a", {png, ai::ToolResultBlock::Text{long_caption}})},
       "grep",
       {notice}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillFixture f;
    std::vector<tools::ToolCall> calls;
    // Gives every block a call with the same id, so that the case's tool name applies to it.
    for (const auto& block : c.blocks) calls.push_back(call(result_of(block).tool_use_id, c.tool));
    auto out = prepare_tool_results_for_history(calls, c.blocks, f.env);
    ASSERT_EQ(out.size(), c.saved.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::string text = text_of(out[i]);
      if (c.saved[i].empty()) {
        EXPECT_EQ(saved_path(text), fs::path()) << i;
        continue;
      }
      // The texts are plain ASCII, so size() in bytes equals the number of characters reported.
      EXPECT_THAT(text, StartsWith("<persisted-output>\nThis non-read tool result was too large (" +
                                   std::to_string(c.saved[i].size()) + " characters)."));
      // For the image case the file holds the notice, not the image data: the payload is dropped
      // before anything is saved.
      EXPECT_EQ(read_file(saved_path(text)), c.saved[i]);
      // Replaced as one text block.
      EXPECT_EQ(std::get<ai::ToolResultContent::Blocks>(result_of(out[i]).content.value).size(),
                1u);
    }
  }
  // The read tool's notice is the whole notice.
  SpillFixture f;
  // Being a read result spares the notice from being saved, whatever its length, but does not
  // spare the image from being left out.
  auto out = prepare_tool_results_for_history(
      std::vector<tools::ToolCall>{call("a", "read")},
      {listed("a", {png, ai::ToolResultBlock::Text{long_caption}})}, f.env);
  EXPECT_EQ(text_of(out[0]), notice);
}

TEST(PrepareToolResults, BinaryPayloadsBecomeANotice) {
  SpillFixture f;
  const ai::ToolResultBlock png = ai::ToolResultBlock::Image{
      ai::ImageSource{"base64", ai::ImageMediaType::kPng, "AAA", std::nullopt}};
  // In the first block the image stands between two texts, which are kept in order and joined by a
  // line feed. The second has no text at all, so the "Preserved text blocks" section and the blank
  // line before it are left out.
  std::vector<ai::UserContentBlock> blocks{
      listed("a", {ai::ToolResultBlock::Text{"caption"}, png, ai::ToolResultBlock::Text{"more"}}),
      listed("b", {png, png})};
  auto out = prepare_tool_results_for_history(
      std::vector<tools::ToolCall>{call("a", "read"), call("b", "read")}, blocks, f.env);
  EXPECT_EQ(
      text_of(out[0]),
      "<persisted-output>\nThis tool result contained 1 non-text block(s); binary payloads were "
      "omitted from model history.\nThe live tool event still carried the original payload.\n\n"
      "Preserved text blocks:\ncaption\nmore\n</persisted-output>");
  EXPECT_EQ(
      text_of(out[1]),
      "<persisted-output>\nThis tool result contained 2 non-text block(s); binary payloads were "
      "omitted from model history.\nThe live tool event still carried the original payload.\n"
      "</persisted-output>");
}

TEST(PrepareToolResults, TextAlreadyShortenedIsLeftAlone) {
  SpillFixture f;
  // At 150018 characters this is well over the limit, and only the marker at its start keeps it
  // from being saved. Without that rule a replaced text could be wrapped again when it passes
  // through a second time.
  const std::string marked = "<persisted-output>" + std::string(150000, 'm');
  std::vector<ai::UserContentBlock> blocks{plain("a", marked)};
  auto out = prepare_tool_results_for_history({}, blocks, f.env);
  EXPECT_EQ(text_of(out[0]), marked);
}

TEST(ToolResultSpill, NamesAndSlugs) {
  // ASCII letters, digits and "-" are kept. An empty id gets a fixed word, so the file name still
  // has a readable middle part.
  EXPECT_EQ(tool_use_id_slug("call:1/a-B9"), "call_1_a-B9");
  EXPECT_EQ(tool_use_id_slug(""), "tool-result");
  // One "_" per character, whatever its length in bytes.
  EXPECT_EQ(tool_use_id_slug("\xC3\xA9t\xE4\xB8\xAD"), "_t_");
  // The byte FF is not valid UTF-8 and counts as one character; the four bytes after it are one
  // character too, hence two underscores.
  EXPECT_EQ(tool_use_id_slug("a\xFF\xF0\x9F\x98\x80"), "a__");
  EXPECT_EQ(tool_result_file_name(42, "x y", 7, 3), "42-x_y-7-3.txt");
}

TEST(ToolResultSpill, FilesArePrivateAndNeverReplaceAnything) {
  SpillFixture f;
  // A temporary directory that does not exist yet is made.
  f.env.temp_dir = f.environment.temp_dir() / "a" / "b";
  auto first = save_tool_result_text(f.env, "id", "secret");
  // The same id is used twice on purpose of the check below: the second save must find a new name,
  // and the first file must still hold its own text afterwards.
  auto second = save_tool_result_text(f.env, "id", "secret 2");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(*first), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask 07777 removes the file type but keeps the set-id and sticky bits, so the mode must
  // match exactly: owner read and write for the file, owner access alone for its directory.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(first->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(ToolResultSpill, UnsafeOrUnusableDirectoryIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    const char* error_part;
  };
  const Case cases[] = {
      {"symbolic link planted in its place",
       [](const fs::path& root) {
         fs::create_directory(root / "elsewhere");
         // The link's target is a directory of the current user with mode 0700 and would pass the
         // checks on owner and mode, so it is the link itself that has to cause the refusal.
         fs::permissions(root / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(root / "elsewhere", tool_result_spill_dir(root));
       },
       "Not a directory"},
      {"directory open to others",
       [](const fs::path& root) {
         fs::create_directory(tool_result_spill_dir(root));
         // The mode is set in a separate step because the umask limits what create_directory
         // grants.
         fs::permissions(tool_result_spill_dir(root), fs::perms::all);
       },
       "is not a directory owned by the current user with mode 0700"},
      {"a file in its place",
       [](const fs::path& root) { std::ofstream(tool_result_spill_dir(root)) << "x"; },
       "Not a directory"},
      {"temporary directory is a file",
       [](const fs::path& root) {
         // The root has to go first, since a file cannot be created under the name of an existing
         // directory.
         fs::remove_all(root);
         std::ofstream(root) << "x";
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillFixture f;
    c.prepare(f.environment.temp_dir());
    auto saved = save_tool_result_text(f.env, "id", "secret");
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), HasSubstr(c.error_part));
    // Only the link case makes this directory. It must be empty, which shows that nothing was
    // written through the link. In the last case the root is a file, and exists() then answers
    // false instead of throwing.
    if (fs::exists(f.environment.temp_dir() / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(f.environment.temp_dir() / "elsewhere"));
    }

    // The history then gets the failure text with the preview.
    std::vector<ai::UserContentBlock> blocks{plain("a", std::string(100001, 'q'))};
    // This makes a second attempt at the same refused directory, so the error text must be the
    // same both times. The result has no path and no hint to use the read tool, as there is no
    // file to read.
    auto out = prepare_tool_results_for_history({}, blocks, f.env);
    EXPECT_EQ(text_of(out[0]),
              "<persisted-output>\nThis non-read tool result was too large (100001 characters), "
              "but saving the full output failed: " +
                  saved.error() +
                  ".\nThis is a tool-result preview, not a source-file/read pagination signal.\n\n"
                  "Preview (first 1500 chars):\n" +
                  std::string(1500, 'q') + "\n...\n</persisted-output>");
  }
}

}  // namespace tool_results_test
}  // namespace tessaron::agent
