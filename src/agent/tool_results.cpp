#include "agent/tool_results.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/tool_result_spill.h"
#include "base/text.h"
#include "compaction/char_prefix.h"

namespace tessaron::agent {
namespace {

constexpr std::string_view kMarker = "<persisted-output>";
// The preview is cut after its last line feed only when that stands beyond
// this byte position.
constexpr std::size_t kMinLineCut = 750;

// Counts the bytes that start a character. Results can be megabytes long:
// the count runs in blocks with a 32-bit counter, which vectorises into four
// times as many lanes as a 64-bit one.
std::size_t count_chars(std::string_view text) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::size_t count = 0;
  while (!text.empty()) {
    const std::string_view block = text.substr(0, kBlock);
    std::uint32_t in_block = 0;
    for (char c : block) in_block += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    count += in_block;
    text.remove_prefix(block.size());
  }
  return count;
}

bool is_read_tool(std::span<const tools::ToolCall> calls, std::size_t index) {
  if (index >= calls.size()) return false;
  const std::string& name = calls[index].name;
  return name == "read" || name == "read_file";
}

// The text a "tool_result" block is measured and saved by, when its content
// is all text: a plain text (form kPlainText), or the texts of its list of
// text blocks joined by line feeds (form kOneBlock, the form a replacement
// takes). A list of several blocks is joined into `joined`; otherwise the
// view is into the block. nullopt for a list with another block or for
// another kind of block.
struct ResultText {
  TextResultMode mode;
  std::string_view text;
};

std::optional<ResultText> result_text(const ai::UserContentBlock& block, std::string& joined) {
  const auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&block.value);
  if (result == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<ai::ToolResultContent::Text>(&result->content.value)) {
    return ResultText{TextResultMode::kPlainText, *text};
  }
  const auto& blocks = std::get<ai::ToolResultContent::Blocks>(result->content.value);
  if (blocks.empty()) return std::nullopt;
  for (const ai::ToolResultBlock& part : blocks) {
    if (!std::holds_alternative<ai::ToolResultBlock::Text>(part.value)) return std::nullopt;
  }
  if (blocks.size() == 1) {
    return ResultText{TextResultMode::kOneBlock,
                      std::get<ai::ToolResultBlock::Text>(blocks.front().value).text};
  }
  joined.clear();
  for (const ai::ToolResultBlock& part : blocks) {
    if (&part != &blocks.front()) joined += '\n';
    joined += std::get<ai::ToolResultBlock::Text>(part.value).text;
  }
  return ResultText{TextResultMode::kOneBlock, joined};
}

bool is_persisted(std::string_view text) { return text.find(kMarker) != std::string_view::npos; }

// Replaces list content that holds a non-text block by the binary notice;
// true when it did.
bool omit_binary_payloads(ai::UserContentBlock& block) {
  auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&block.value);
  if (result == nullptr) return false;
  auto* blocks = std::get_if<ai::ToolResultContent::Blocks>(&result->content.value);
  if (blocks == nullptr) return false;
  std::size_t binary = 0;
  std::string texts;
  bool first_text = true;
  for (const ai::ToolResultBlock& part : *blocks) {
    const auto* text = std::get_if<ai::ToolResultBlock::Text>(&part.value);
    if (text == nullptr) {
      ++binary;
      continue;
    }
    if (!first_text) texts += '\n';
    texts += text->text;
    first_text = false;
  }
  if (binary == 0) return false;
  std::string notice = std::string(kMarker) + "\nThis tool result contained " +
                       std::to_string(binary) +
                       " non-text block(s); binary payloads were omitted from model history.\n"
                       "The live tool event still carried the original payload.";
  if (!texts.empty()) notice += "\n\nPreserved text blocks:\n" + texts;
  notice += "\n</persisted-output>";
  result->content = ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{std::move(notice)}};
  return true;
}

std::string_view preview_of(std::string_view text, std::size_t chars) {
  if (chars <= kToolResultPreviewChars) return text;
  std::string_view prefix = compaction::char_prefix(text, kToolResultPreviewChars);
  const std::size_t last_line_feed = prefix.rfind('\n');
  if (last_line_feed != std::string_view::npos && last_line_feed > kMinLineCut) {
    prefix = prefix.substr(0, last_line_feed + 1);
  }
  return prefix;
}

}  // namespace

std::size_t text_result_char_count(const ai::UserContentBlock& block) {
  std::string joined;
  auto text = result_text(block, joined);
  return text ? count_chars(text->text) : 0;
}

namespace {

// replace_tool_result_text for a text of `chars` characters.
void replace_counted_text(ai::UserContentBlock& block, TextResultMode mode, std::string_view text,
                          std::size_t chars, const RunEnvironment& env) {
  auto* result = std::get_if<ai::UserContentBlock::ToolResult>(&block.value);
  if (result == nullptr) return;
  const std::string_view preview = preview_of(text, chars);
  const std::string chars_text = std::to_string(chars);

  std::string replaced(kMarker);
  base::Result<std::filesystem::path> saved = save_tool_result_text(env, result->tool_use_id, text);
  if (saved) {
    replaced += "\nThis non-read tool result was too large (" + chars_text +
                " characters).\nFull output saved to: " + base::decode_utf8_lossy(saved->native()) +
                "\nThis is a tool-result preview, not a source-file/read pagination signal."
                "\nUse the read tool on this saved path with offset/limit only if a specific "
                "section is needed.";
  } else {
    replaced += "\nThis non-read tool result was too large (" + chars_text +
                " characters), but saving the full output failed: " + saved.error() +
                ".\nThis is a tool-result preview, not a source-file/read pagination signal.";
  }
  replaced += "\n\nPreview (first " + std::to_string(count_chars(preview)) + " chars):\n";
  replaced += preview;
  if (chars > kToolResultPreviewChars) replaced += "\n...";
  replaced += "\n</persisted-output>";

  if (mode == TextResultMode::kPlainText) {
    result->content = std::move(replaced);
  } else {
    result->content = ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{std::move(replaced)}};
  }
}

// Saves and replaces the text of `block` (result_text); returns the
// character count of its new text.
std::size_t replace_result_text(ai::UserContentBlock& block, std::size_t chars,
                                const RunEnvironment& env) {
  std::string full;
  auto text = result_text(block, full);
  if (!text) return 0;
  // The text lives in the block until the replacement; keep it apart.
  if (text->text.data() != full.data()) full = std::string(text->text);
  replace_counted_text(block, text->mode, full, chars, env);
  return text_result_char_count(block);
}

}  // namespace

void replace_tool_result_text(ai::UserContentBlock& block, TextResultMode mode,
                              std::string_view text, const RunEnvironment& env) {
  replace_counted_text(block, mode, text, count_chars(text), env);
}

std::vector<ai::UserContentBlock> prepare_tool_results_for_history(
    std::span<const tools::ToolCall> calls, std::vector<ai::UserContentBlock> blocks,
    const RunEnvironment& env) {
  // Character count of each block's single text (0 without one), and whether
  // it may still be saved; kept up to date as texts are replaced.
  std::vector<std::size_t> chars(blocks.size(), 0);
  std::vector<bool> candidate(blocks.size(), false);
  std::size_t total = 0;
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The notice keeps the texts of the result, however long: it is
    // measured and saved like any text, although it carries the marker.
    const bool notice = omit_binary_payloads(blocks[i]);
    auto text = result_text(blocks[i], joined);
    if (text) chars[i] = count_chars(text->text);
    candidate[i] = text && !is_read_tool(calls, i) && (notice || !is_persisted(text->text));
    if (candidate[i] && chars[i] > kMaxToolResultChars) {
      chars[i] = replace_result_text(blocks[i], chars[i], env);
      candidate[i] = false;
    }
    total += chars[i];
  }
  if (total <= kMaxTurnToolResultChars) return blocks;

  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (candidate[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&chars](std::size_t a, std::size_t b) { return chars[a] > chars[b]; });
  for (std::size_t i : order) {
    if (total <= kMaxTurnToolResultChars) break;
    const std::size_t before = chars[i];
    chars[i] = replace_result_text(blocks[i], before, env);
    total = total < before ? chars[i] : total - before + chars[i];
  }
  return blocks;
}

}  // namespace tessaron::agent
