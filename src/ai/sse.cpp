/*
 * Turns body chunks into server-sent events in three layers. SsePayloadStream asks SseEventSource
 * for one event; the source hands out what is already framed in ready_ and pulls a new chunk only
 * once that is used up, then feeds it to SseFramer. The framer cuts the chunk into lines and
 * carries an unfinished line, the fields gathered so far and the last id over to the next chunk.
 * Events are lent as pointers into ready_, whose slots later chunks overwrite.
 */
#include "ai/sse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.h"

namespace tessaron::ai {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Used from both sides: a data value of at least this size may take over the line's buffer, and a
// buffer whose capacity has grown past it is released instead of kept.
constexpr std::size_t kAdoptLineBytes = 64 * 1024;

std::string too_long_line(std::size_t limit) {
  return "server-sent event line longer than " + std::to_string(limit) + " bytes";
}
std::string too_long_event(std::size_t limit) {
  return "server-sent event longer than " + std::to_string(limit) + " bytes";
}

}  // namespace

bool is_done_marker(std::string_view data) { return base::trim_unicode(data) == "[DONE]"; }

// ---------------------------------------------------------------------------

base::Result<void> SseFramer::feed(std::string_view bytes, std::vector<SsePayload>& slots,
                                   std::size_t& filled) {
  // A fault leaves the rest of its chunk unread, so later bytes could not be framed from a known
  // position.
  if (failure_) return base::Err(*failure_);
  auto fail = [this](std::string message) -> base::Result<void> {
    failure_ = message;
    return base::Err(std::move(message));
  };
  const char* const begin = bytes.data();
  const std::size_t size = bytes.size();
  // The first CR at or after the position it was searched from; since CR is
  // rare, it is searched again only once the lines have passed it.
  auto find = [&](char c, std::size_t from) {
    const void* hit = std::memchr(begin + from, c, size - from);
    return hit == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
  };
  std::size_t next_cr = find('\r', 0);
  std::size_t pos = 0;
  while (pos < size) {
    // Checked here rather than where the CR was found, because the LF may be the first byte of the
    // next chunk. Taken as a line end of its own, it would add an empty line and dispatch the
    // event too early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[pos] == '\n') {
        ++pos;
        continue;
      }
    }
    if (next_cr < pos) next_cr = find('\r', pos);
    // A search that finds nothing gives size, so end equals size only when no line end is left. In
    // "a\r\nb\n" the first line ends at 1, the LF at 2 is skipped, and the second line runs from 3
    // to 4.
    const std::size_t end = std::min(find('\n', pos), next_cr);
    if (end == size) {
      if (partial_.size() + (end - pos) > max_bytes_) return fail(too_long_line(max_bytes_));
      partial_.append(bytes.substr(pos));
      break;
    }
    after_cr_ = bytes[end] == '\r';
    base::Result<void> r;
    if (partial_.empty()) {
      // The whole line lies in this chunk: no copy.
      if (end - pos > max_bytes_) return fail(too_long_line(max_bytes_));
      r = line(bytes.substr(pos, end - pos), nullptr, slots, filled);
    } else {
      if (partial_.size() + (end - pos) > max_bytes_) return fail(too_long_line(max_bytes_));
      partial_.append(bytes.substr(pos, end - pos));
      r = line(partial_, &partial_, slots, filled);
      // A long line's buffer is not kept for the rest of the stream.
      if (partial_.capacity() > kAdoptLineBytes) {
        std::string().swap(partial_);
      } else {
        partial_.clear();
      }
    }
    if (!r) return fail(r.error());
    pos = end + 1;
  }
  return {};
}

base::Result<void> SseFramer::line(std::string_view text, std::string* owner,
                                   std::vector<SsePayload>& slots, std::size_t& filled) {
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  }
  // This covers comments and unknown fields too: a bad byte in a line that would be ignored still
  // fails the stream.
  if (!base::is_valid_utf8(text))
    return base::Err(std::string("invalid UTF-8 in server-sent event stream"));

  if (text.empty()) {
    // Dispatch.
    if (data_.empty()) {
      event_.clear();
      return {};
    }
    data_.pop_back();  // the line feed after the last data line
    if (filled == slots.size()) slots.emplace_back();
    SsePayload& p = slots[filled++];
    // Swapped, not copied: the slot's old buffers serve the next event.
    if (event_.empty()) {
      p.event.assign("message");
    } else {
      p.event.swap(event_);
      event_.clear();
    }
    p.data.swap(data_);
    data_.clear();
    if (data_.capacity() > kAdoptLineBytes) std::string().swap(data_);
    p.id.assign(last_id_);
    p.retry = retry_;
    return {};
  }
  if (text.front() == ':') return {};  // comment

  std::string_view field = text;
  std::string_view value;
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // The added line feed counts. With a limit of 10, two values of 4 bytes fill it exactly (5 +
    // 5), and a third data line fails even when empty.
    if (data_.size() + value.size() + 1 > max_bytes_) return base::Err(too_long_event(max_bytes_));
    if (data_.empty() && owner != nullptr && value.size() >= kAdoptLineBytes) {
      // A long line gathered from many chunks becomes the data buffer in
      // place instead of being copied once more.
      const auto offset = static_cast<std::size_t>(value.data() - owner->data());
      data_ = std::move(*owner);
      data_.erase(0, offset);
      owner->clear();
    } else {
      if (data_.empty()) data_.reserve(value.size() + 1);
      data_.append(value);
    }
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // An id holding a NUL is ignored and the previous one stays; an empty id resets it.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (value.empty()) return {};
    std::uint64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return {};
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so ms cannot wrap. At 1844674407370955161 a further digit 5
      // gives exactly the 64-bit maximum and passes; for 6 the bound drops to 1844674407370955160
      // and the field is ignored.
      if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return {};  // too large
      ms = ms * 10 + digit;
    }
    if (ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return {};
    retry_ = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
  }
  return {};
}

// ---------------------------------------------------------------------------

SseChunkPull sse_pull_from_http(base::HttpStream stream) {
  // std::function needs a copyable callable, so copies of it share one stream and read on from the
  // same position.
  auto owned = std::make_shared<base::HttpStream>(std::move(stream));
  return [owned](std::stop_token stop) -> base::Result<std::optional<std::string_view>> {
    auto chunk = owned->next_chunk(std::move(stop));
    if (!chunk) return base::Err(std::move(chunk).error().message);
    return *chunk;
  };
}

SseEventSource::SseEventSource(SseChunkPull pull, std::size_t max_bytes)
    : pull_(std::move(pull)), framer_(max_bytes) {}

base::Result<std::optional<SsePayload>> SseEventSource::next(std::stop_token stop) {
  auto event = advance(stop);
  if (!event) return base::Err(std::move(event).error());
  if (*event == nullptr) return std::optional<SsePayload>();
  return std::optional<SsePayload>(std::move(**event));
}

base::Result<const SsePayload*> SseEventSource::next_view(std::stop_token stop) {
  auto event = advance(stop);
  if (!event) return base::Err(std::move(event).error());
  return static_cast<const SsePayload*>(*event);
}

// The order of the checks sets the order of results: framed events, then a stored error, then the
// end, and only then a pull. If a chunk completes two events before a bad line, the calls return
// both events, the error, then null.
base::Result<SsePayload*> SseEventSource::advance(std::stop_token stop) {
  while (true) {
    if (taken_ < filled_) return &ready_[taken_++];
    filled_ = 0;
    taken_ = 0;
    for (SsePayload& slot : ready_) {
      // A slot keeps the buffers of an ordinary event, not those of a huge one.
      if (slot.data.capacity() > kAdoptLineBytes) std::string().swap(slot.data);
    }
    if (error_) {
      std::string e = std::move(*error_);
      error_.reset();
      ended_ = true;
      return base::Err(std::move(e));
    }
    if (ended_) return nullptr;
    auto chunk = pull_(stop);
    if (!chunk) {
      error_ = std::move(chunk).error();
      continue;
    }
    if (!chunk->has_value()) {
      ended_ = true;  // an unterminated last event is dropped
      continue;
    }
    if (auto fed = framer_.feed(**chunk, ready_, filled_); !fed) error_ = fed.error();
  }
}

base::Result<std::optional<SsePayload>> SsePayloadStream::next(std::stop_token stop) {
  auto payload = next_view(stop);
  if (!payload) return base::Err(std::move(payload).error());
  if (*payload == nullptr) return std::optional<SsePayload>();
  return std::optional<SsePayload>(**payload);
}

base::Result<const SsePayload*> SsePayloadStream::next_view(std::stop_token stop) {
  // The source may still hold events framed after "[DONE]", so this layer needs its own end flag.
  if (ended_) return nullptr;
  auto event = events_.next_view(stop);
  if (!event) {
    ended_ = true;
    return base::Err(std::move(event).error());
  }
  if (*event == nullptr || is_done_marker((*event)->data)) {
    ended_ = true;
    return nullptr;
  }
  return *event;
}

SsePayloadStream payloads_from_events(SseEventSource events) {
  return SsePayloadStream(std::move(events));
}

}  // namespace tessaron::ai
