/*
 * Writes messages as plain role-labelled text into one string. A first pass estimates the length
 * so that the string can be reserved, and a second renders each message in place behind its role.
 * The renderers append straight to the shared string, and a message that adds nothing after its
 * role is rolled back. The estimate and the renderers walk the same blocks separately, so a change
 * to what is rendered has to be carried over to the estimate.
 */
#include "compaction/summary_transcript.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/json_write.h"
#include "base/text.h"
#include "compaction/char_prefix.h"

namespace tessaron::compaction {
namespace {

// Applies to tool inputs whatever limit the caller sets for results.
constexpr std::size_t kMaxToolInputChars = 500;
// With this, an input cut to 500 characters counts for at most 2000 bytes in the estimate.
constexpr std::size_t kMaxUtf8CharBytes = 4;
constexpr std::string_view kUserRole = "User: ";
constexpr std::string_view kAssistantRole = "Assistant: ";

// Joins the rendered blocks of one message with line feeds.
class Lines {
 public:
  // Only a reference is kept, so the string must outlive this object.
  explicit Lines(std::string& out) : out_(out) {}
  // To be called once per block, right before its text is written: the line feed goes in front of
  // the second and later blocks, so skipped blocks leave no empty line. The result is the output
  // string itself, which is why callers can go on appending to `out`.
  std::string& next() {
    if (any_) out_ += '\n';
    any_ = true;
    return out_;
  }

 private:
  std::string& out_;
  bool any_ = false;
};

// The bytes of a tool result's text that the transcript shows.
std::size_t result_prefix_bytes(const ai::ToolResultContent& content, std::size_t max_chars) {
  if (const auto* text = std::get_if<ai::ToolResultContent::Text>(&content.value)) {
    return char_prefix(*text, max_chars).size();
  }
  // Text blocks are counted whole, each with one byte for a separator, so this branch may exceed
  // what max_chars lets through.
  std::size_t bytes = 0;
  for (const ai::ToolResultBlock& block : std::get<ai::ToolResultContent::Blocks>(content.value)) {
    if (const auto* text = std::get_if<ai::ToolResultBlock::Text>(&block.value)) {
      bytes += text->text.size() + 1;
    }
  }
  return bytes;
}

// An upper bound of the transcript's length (exact but for long tool inputs),
// so that it is written into one allocation: growing a multi-megabyte text
// step by step touches several times its size in fresh memory.
std::size_t transcript_bound(std::span<const ai::Message> messages, std::size_t max_result_chars) {
  // Fits the frame of a tool result exactly: a line feed, "[tool_result:" and "] " take 1 + 13 + 2
  // bytes.
  constexpr std::size_t kFrame = 16;  // separators, brackets, media type
  std::size_t bound = 0;
  for (const ai::Message& message : messages) {
    // The longer of the two role labels is counted for user messages too.
    bound += kFrame + kAssistantRole.size();
    if (const auto* user = std::get_if<ai::Message::User>(&message.value)) {
      if (const auto* text = std::get_if<ai::UserContent::Text>(&user->content.value)) {
        bound += text->size();
        continue;
      }
      for (const auto& block : std::get<ai::UserContent::Blocks>(user->content.value)) {
        bound += kFrame;
        if (const auto* text = std::get_if<ai::UserContentBlock::Text>(&block.value)) {
          bound += text->text.size();
        } else if (const auto* result =
                       std::get_if<ai::UserContentBlock::ToolResult>(&block.value)) {
          bound +=
              result->tool_use_id.size() + result_prefix_bytes(result->content, max_result_chars);
        }
      }
      continue;
    }
    for (const ai::ContentBlock& block : std::get<ai::Message::Assistant>(message.value).content) {
      bound += kFrame;
      if (const auto* text = std::get_if<ai::ContentBlock::Text>(&block.value)) {
        bound += text->text.size();
      } else if (const auto* call = std::get_if<ai::ContentBlock::ToolUse>(&block.value)) {
        // An input of 10000 bytes counts as 2000 and one of 300 as 300.
        bound += call->name.size() + std::min(base::compact_json_length(call->input),
                                              kMaxToolInputChars * kMaxUtf8CharBytes);
      }
    }
  }
  return bound;
}

void render_user(std::string& out, const ai::Message::User& user, std::size_t max_result_chars) {
  if (const auto* text = std::get_if<ai::UserContent::Text>(&user.content.value)) {
    // Blank text adds nothing, which append_messages_for_summary takes as the sign to drop the
    // message.
    out += base::trim_unicode(*text);
    return;
  }
  Lines lines(out);
  for (const ai::UserContentBlock& block : std::get<ai::UserContent::Blocks>(user.content.value)) {
    if (const auto* text = std::get_if<ai::UserContentBlock::Text>(&block.value)) {
      const std::string_view trimmed = base::trim_unicode(text->text);
      // next() must not run for blank text, or its line feed could make an otherwise empty message
      // look filled.
      if (!trimmed.empty()) lines.next() += trimmed;
    } else if (const auto* image = std::get_if<ai::UserContentBlock::Image>(&block.value)) {
      lines.next() += "[image:";
      out += ai::image_media_type_text(image->source.media_type);
      out += ']';
    } else {
      // std::get throws if the block is of a kind that this chain does not handle.
      const auto& result = std::get<ai::UserContentBlock::ToolResult>(block.value);
      // The label is written even when the result has no text, so a message with a tool result is
      // not dropped.
      lines.next() += "[tool_result:";
      out += result.tool_use_id;
      out += "] ";
      if (const auto* text = std::get_if<ai::ToolResultContent::Text>(&result.content.value)) {
        out += char_prefix(*text, max_result_chars);
      } else {
        out += char_prefix(result.content.as_text(), max_result_chars);
      }
    }
  }
}

void render_assistant(std::string& out, const ai::Message::Assistant& assistant) {
  Lines lines(out);
  for (const ai::ContentBlock& block : assistant.content) {
    // The chain has no final else: a block of another kind gives no line.
    if (const auto* text = std::get_if<ai::ContentBlock::Text>(&block.value)) {
      const std::string_view trimmed = base::trim_unicode(text->text);
      if (!trimmed.empty()) lines.next() += trimmed;
    } else if (std::holds_alternative<ai::ContentBlock::Image>(block.value)) {
      lines.next() += "[image]";
    } else if (const auto* call = std::get_if<ai::ContentBlock::ToolUse>(&block.value)) {
      lines.next() += "[tool_use:";
      out += call->name;
      out += "] ";
      // The view from char_prefix is used up within this statement; stored for later, it could
      // outlive the JSON text it points into.
      out += char_prefix(base::dump_lossy(call->input), kMaxToolInputChars);
    }
  }
}

}  // namespace

void append_messages_for_summary(std::string& out, std::span<const ai::Message> messages,
                                 std::size_t max_result_chars) {
  // The text already in `out`, such as a prompt, is counted too, since reserve takes the total
  // size.
  out.reserve(out.size() + transcript_bound(messages, max_result_chars));
  bool any = false;
  for (const ai::Message& message : messages) {
    // Each message is written in place and taken back when it renders empty.
    const std::size_t mark = out.size();
    if (any) out += "\n\n";
    const auto* user = std::get_if<ai::Message::User>(&message.value);
    out += user != nullptr ? kUserRole : kAssistantRole;
    // `mark` lies before the separator and `body` after the role, so the check below sees only
    // what the renderer wrote.
    const std::size_t body = out.size();
    if (user != nullptr) {
      render_user(out, *user, max_result_chars);
    } else {
      render_assistant(out, std::get<ai::Message::Assistant>(message.value));
    }
    // Going back to `mark` drops separator and role together. `any` keeps its value, so blank
    // messages at the start leave no separator before the first entry.
    if (out.size() == body) {
      out.resize(mark);
    } else {
      any = true;
    }
  }
}

std::string render_messages_for_summary(std::span<const ai::Message> messages,
                                        std::size_t max_result_chars) {
  std::string transcript;
  append_messages_for_summary(transcript, messages, max_result_chars);
  return transcript;
}

}  // namespace tessaron::compaction
