/*
 * Turns record-log lines into records and back, and prepares the images in messages for storage. A
 * line is first tried by a quick reading that can prove it good but not refuse it; what stays
 * unproven goes to a strict reading, which gives the reason for a refusal. Whole texts are read
 * through the same path, and unreadable lines are kept with their place so that a rewritten log
 * still holds them. The image functions share one tree search, which collects pointers to image
 * blocks before anything is changed.
 */
#include "session/record.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "session/layout.h"
#include "session/record_line_reader.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;
using nlohmann::json;

constexpr std::string_view kRecordExpected = "struct StoredSessionRecord";
constexpr std::string_view kRecordLength = "struct StoredSessionRecord with 3 elements";

// Checks the members of a record object as they are read, so that a repeated
// member or a wrongly typed id or time is reported where it stands.
class RecordMembers final : public base::JsonMemberCheck {
 public:
  // Returns an error text, or an empty one to accept the key. It must run before check_value for
  // the same member, since it leaves in `current_` which field the value belongs to.
  std::string check_key(std::string_view key) override {
    auto field = keys_.claim(key);
    if (!field) return std::move(field).error();
    current_ = *field;
    return {};
  }

  // Indexes 0 and 1 are the id and the time, stored as they pass. The message and undeclared
  // members are accepted here; finish() picks up the message afterwards.
  std::string check_value(std::string_view, base::JsonValue value) override {
    if (current_ == 0) {
      auto id = base::read_optional_string(value);
      if (!id) return std::move(id).error();
      record_.record_id = std::move(*id);
    } else if (current_ == 1) {
      auto ts = base::read_string(value);
      if (!ts) return std::move(ts).error();
      record_.ts = std::move(*ts);
    }
    return {};
  }

  // Called once the whole object has parsed; it moves the record out, so this object is spent
  // afterwards.
  Result<StoredSessionRecord> finish(base::JsonValue object) && {
    // The time and the message are required, in that order when both are missing. Index 0, the id,
    // may be absent.
    for (std::size_t required : {1u, 2u}) {
      if (!keys_.seen(required)) {
        return Err(object.located_at_end(base::missing_field(keys_.name(required))));
      }
    }
    // The loop above has shown that the member exists, so the result of find() can be used without
    // a test.
    record_.message = object.find("message")->to_json();
    return std::move(record_);
  }

 private:
  // The order matters: the positions in this list are the indexes that check_value and finish()
  // compare with.
  base::DeclaredKeys<3> keys_{"record_id", "ts", "message"};
  int current_ = decltype(keys_)::kUndeclared;
  StoredSessionRecord record_;
};

// Reads the form [id, time, message]. Elements are checked from left to right, with the length
// tested before each one is used, so the first fault met is the one reported: a wrongly typed id
// in a one-element array is named before the missing time.
Result<StoredSessionRecord> read_record_array(base::JsonValue array) {
  std::vector<base::JsonValue> elements;
  for (base::JsonValue element : array.elements()) elements.push_back(element);
  // A missing element is reported at the end of the array, a surplus one at the place where it
  // stands.
  auto wrong_length = [&](std::optional<base::JsonValue> at) {
    const std::string message = base::invalid_length(elements.size(), kRecordLength);
    return Err(at ? at->located(message) : array.located_at_end(message));
  };
  StoredSessionRecord record;
  if (elements.empty()) return wrong_length(std::nullopt);
  auto id = base::read_optional_string(elements[0]);
  if (!id) return Err(elements[0].located(id.error()));
  record.record_id = std::move(*id);
  if (elements.size() < 2) return wrong_length(std::nullopt);
  auto ts = base::read_string(elements[1]);
  if (!ts) return Err(elements[1].located(ts.error()));
  record.ts = std::move(*ts);
  if (elements.size() < 3) return wrong_length(std::nullopt);
  record.message = elements[2].to_json();
  // Tested last, so a wrong id or time in an array of four is reported before its length.
  if (elements.size() > 3) return wrong_length(elements[3]);
  return record;
}

// Whether any object in `value` has "type" "image"; spares every record
// without one the copy below (and the pointers that finding them builds).
bool holds_image_block(const json& value) {
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), holds_image_block);
  }
  if (!value.is_object()) return false;
  // Settles an image block without a look inside it; other objects are searched through their
  // members at any depth.
  if (const auto type = value.find("type"); type != value.end() && *type == "image") return true;
  return std::any_of(value.begin(), value.end(), holds_image_block);
}

bool is_blank(const json& value) {
  return value.is_string() && base::trim_unicode(value.get_ref<const std::string&>()).empty();
}

}  // namespace

// The same text as the appended form without its final line feed, which pop_back() removes.
std::string stored_record_line(const StoredSessionRecord& record) {
  std::string line;
  append_stored_record_line(line, record);
  line.pop_back();
  return line;
}

// Appends one whole line, for example {"record_id":"a","ts":"t","message":{}} and a line feed. A
// record without an id gets no "record_id" member at all, rather than a null one.
void append_stored_record_line(std::string& out, const StoredSessionRecord& record) {
  // The members' order is fixed, so the line is written by hand around the
  // message's compact text rather than through a writer that would build it
  // in a buffer of its own first.
  static constexpr std::string_view kId = "{\"record_id\":";
  static constexpr std::string_view kTs = "\"ts\":";
  static constexpr std::string_view kMessage = ",\"message\":";
  std::size_t length = kTs.size() + base::compact_json_string_length(record.ts) + kMessage.size() +
                       base::compact_json_reserve(record.message) + 2;  // "}\n"
  if (record.record_id) {
    length += kId.size() + base::compact_json_string_length(*record.record_id) + 1;  // ","
  } else {
    length += 1;  // "{"
  }
  // reserve() takes a total capacity, so what `out` already holds is added to the new line's
  // length.
  out.reserve(out.size() + length);
  if (record.record_id) {
    out += kId;
    base::append_json_string(out, *record.record_id);
    out += ',';
  } else {
    out += '{';
  }
  out += kTs;
  base::append_json_string(out, record.ts);
  out += kMessage;
  base::append_compact_json(out, record.message);
  out += "}\n";
}

// Accepts a record as an object or as an array of three and checks its outer shape. Whether the
// message can be decoded is left to check_stored_message.
Result<StoredSessionRecord> stored_record_from_line(std::string_view line) {
  RecordMembers members;
  base::StrictJsonOptions options;
  // The parser is given a pointer, so `members` must outlive the parse. It also gathers the id and
  // the time on the way, which finish() then returns.
  options.member_check = &members;
  auto document = base::parse_strict_json(line, options);
  if (!document) return Err(std::move(document).error());
  const base::JsonValue root = document->root();
  if (root.is_object()) return std::move(members).finish(root);
  if (root.is_array()) return read_record_array(root);
  return Err(root.located(base::invalid_type(root.describe(), kRecordExpected)));
}

json unavailable_image_block() {
  return json{{"text", "[image no longer available]"}, {"type", "text"}};
}

// Tells whether the message will decode once its images are loaded, without loading them. A
// message without images is decoded once as it is; one with images is decoded twice from changed
// copies, and both must pass. The argument itself stays as it was.
Result<void> check_stored_message(const json& message) {
  auto decodes = [](const json& value) -> Result<void> {
    auto decoded = ai::message_from_json(value);
    if (!decoded) return Err(std::move(decoded).error());
    return {};
  };
  if (!holds_image_block(message)) return decodes(message);
  // Loading puts the file's bytes where the reference stands, or a text
  // block when the file is gone: the shape must not hang on which. Each
  // place decodes on its own, so the two extremes stand for every mix.
  json attached = message;
  (void)for_each_stored_image(attached,
                              [](json&, json& source, json&) -> Result<void, SessionError> {
                                // Gives the reference the form of an image whose file was found.
                                // Neither this visitor nor the one below can fail, so the results
                                // of both walks are dropped.
                                source["type"] = "base64";
                                source["data"] = "";
                                return {};
                              });
  if (auto ok = decodes(attached); !ok) return ok;
  json gone = message;
  (void)for_each_stored_image(gone, [](json& block, json&, json&) -> Result<void, SessionError> {
    // Replaces the whole block, which ends the life of the `source` and `ref` inside it; a visitor
    // that does this must not touch them afterwards.
    block = unavailable_image_block();
    return {};
  });
  return decodes(gone);
}

namespace {

// A line without the white space around it. Trimming takes only white
// space that is whole UTF-8, and the quick readings prove what is left
// UTF-8: a line they prove needs no look of its own for bytes that are not
// UTF-8. A line that starts and ends with a brace has no white space to
// take.
std::string_view without_space(std::string_view raw) {
  // The size is tested first because front() and back() on an empty view are undefined.
  const bool braced = raw.size() >= 2 && raw.front() == '{' && raw.back() == '}';
  return braced ? raw : base::trim_unicode(raw);
}

// The thorough reading of a line (`raw`, `line` without its white space)
// that no quick reading proved: it alone refuses, with the reason.
Result<StoredSessionRecord> read_thoroughly(std::string_view raw, std::string_view line) {
  // Comes before parsing, so that bad bytes are reported as such and not as a JSON error at some
  // later place.
  if (!base::is_valid_utf8(raw)) return Err(std::string(kNotUtf8));
  auto record = stored_record_from_line(line);
  if (!record) return record;
  if (auto shape = check_stored_message(record->message); !shape) {
    return Err(std::move(shape).error());
  }
  return record;
}

}  // namespace

// Has three outcomes: no record for a blank line, a record, or an error with the reason. Callers
// must tell the first from the last, since a blank line calls for no warning.
Result<std::optional<StoredSessionRecord>> read_log_line(std::string_view raw) {
  const std::string_view line = without_space(raw);
  if (line.empty()) return std::optional<StoredSessionRecord>();
  StoredSessionRecord record;
  // A false result says merely that the line was not proven, so it leads to the thorough reading
  // and not to an error.
  if (read_record_line_quickly(line, RecordKeep::kWhole, record)) {
    return std::optional<StoredSessionRecord>(std::move(record));
  }
  auto read = read_thoroughly(raw, line);
  if (!read) return Err(std::move(read).error());
  return std::optional<StoredSessionRecord>(std::move(*read));
}

// Judges a line as read_log_line does but hands back at most its time: true for a record, false
// for a blank line, an error otherwise. `ts` is written on success alone, and `scanner` is used
// when no time is asked for.
Result<bool> check_log_line(std::string_view raw, std::string* ts, RecordLineScanner* scanner) {
  const std::string_view line = without_space(raw);
  if (line.empty()) return false;
  // The ordinary line, as the store writes it, proven with no record to
  // fill.
  if (ts == nullptr) {
    if (scanner != nullptr ? scanner->scan(line) : scan_record_line(line, nullptr)) return true;
  } else if (std::string time; scan_record_line(line, &time)) {
    *ts = std::move(time);
    return true;
  }
  // What the scan leaves unproven (an escape in a tag, say) the strict
  // reader's walk may still prove; else the thorough reading decides.
  StoredSessionRecord record;
  const RecordKeep keep = ts != nullptr ? RecordKeep::kTime : RecordKeep::kNothing;
  if (!read_record_line_quickly(line, keep, record)) {
    auto read = read_thoroughly(raw, line);
    if (!read) return Err(std::move(read).error());
    // The thorough reading fills a record of its own, so the time is carried over for the common
    // ending below.
    record.ts = std::move(read->ts);
  }
  if (ts != nullptr) *ts = std::move(record.ts);
  return true;
}

void warn_passed_over(std::string_view log_target, const std::filesystem::path& path,
                      std::uint64_t line, std::string_view reason) {
  base::log::warn(log_target, "passed over a record line that cannot be read",
                  {{"path", path_display(path)},
                   {"line", std::to_string(line)},
                   {"error", std::string(reason)}});
}

LogRecords stored_records_from_text(std::string_view text) {
  LogRecords log;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
              : text.size();
    const std::string_view raw = text.substr(start, end - start);
    // After a last line without a line feed this lies one past the text's size, which ends the
    // loop. A text that ends in "\n" gives no extra blank line.
    start = end + 1;
    ++number;
    auto record = read_log_line(raw);
    if (!record) {
      // The count of records read so far marks where the line stood, and log_text uses it to put
      // the line back. With a record, a bad line, a blank one and a record, the bad line is number
      // 2 with one record before it, and `lines` holds 1 and 4.
      log.unreadable.push_back(
          {number, std::move(record).error(), std::string(raw), log.records.size()});
    } else if (*record) {
      // `records`, `lines` and `fingerprints` grow together, so an index into one holds for the
      // others. The fingerprint is taken from the trimmed line, which keeps white space around a
      // record out of it.
      log.records.push_back(std::move(**record));
      log.lines.push_back(number);
      log.fingerprints.push_back(record_line_fingerprint(base::trim_unicode(raw)));
    }
  }
  return log;
}

std::optional<std::string> first_record_id_of_text(std::string_view text) {
  while (!text.empty()) {
    // Without a line feed find() returns npos, which the minimum turns into the end of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    auto record = read_log_line(raw);
    if (!record || !*record) continue;
    std::optional<std::string>& id = (*record)->record_id;
    // The first readable record decides: when its id is missing or blank the answer is none, and
    // later records are not tried.
    if (!id || base::trim_unicode(*id).empty()) return std::nullopt;
    return std::move(id);
  }
  return std::nullopt;
}

// Writes the records back as a log, with the kept unreadable lines in their old places and their
// bytes unchanged. `kept` must be in rising order of `records_before`, because an entry whose turn
// has not come holds back those after it.
std::string log_text(const std::vector<StoredSessionRecord>& records,
                     const std::vector<UnreadableLine>& kept) {
  std::string text;
  auto next_kept = kept.begin();
  auto keep_until = [&](std::size_t records_written) {
    for (; next_kept != kept.end() && next_kept->records_before <= records_written; ++next_kept) {
      text += next_kept->bytes;
      text += '\n';
    }
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A kept line with one record before it is written here when `i` is 1, between the first and
    // the second record.
    keep_until(i);
    append_stored_record_line(text, records[i]);
  }
  // The largest possible count lets through every kept line that is left, those after the last
  // record included.
  keep_until(static_cast<std::size_t>(-1));
  return text;
}

Result<void, SessionError> for_each_stored_image(
    json& value,
    const std::function<Result<void, SessionError>(json& block, json& source, json& ref)>& visit) {
  std::vector<std::string> pointers;
  // The pointers are gathered before the first visit, since a visitor may replace parts of the
  // tree and that would upset a walk in progress.
  collect_image_block_pointers(value, "", pointers);
  for (const std::string& pointer : pointers) {
    json* block = nullptr;
    try {
      // Each pointer is resolved anew. at() throws when an earlier visit replaced an outer block
      // and the inner one is gone, and that pointer is then passed over.
      block = &value.at(json::json_pointer(pointer));
    } catch (const std::exception&) {
      continue;
    }
    if (!block->is_object()) continue;
    const auto type = block->find("type");
    if (type == block->end() || *type != "image") continue;
    const auto source = block->find("source");
    if (source == block->end() || !source->is_object()) continue;
    const auto source_type = source->find("type");
    const auto ref = source->find("ref");
    // Images that carry their data in the message, or have no string reference, are not visited.
    if (source_type == source->end() || *source_type != "file_ref") continue;
    if (ref == source->end() || !ref->is_string()) continue;
    // The first failure ends the walk; changes made by earlier visits stay in `value`.
    if (auto ok = visit(*block, *source, *ref); !ok) return ok;
  }
  return {};
}

void dehydrate_image_refs(json& value) {
  if (value.is_array()) {
    for (json& element : value) dehydrate_image_refs(element);
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("type");
  if (type != value.end() && *type == "image") {
    const auto source = value.find("source");
    if (source != value.end() && source->is_object()) {
      const auto ref = source->find("ref");
      // The data is dropped only where a reference that is not blank can stand for it; an image
      // without one keeps its source untouched.
      if (ref != source->end() && ref->is_string() && !is_blank(*ref)) {
        (*source)["type"] = "file_ref";
        source->erase("data");
      }
    }
  }
  // Goes into every member, image blocks included, so an image nested within another is treated
  // too.
  for (auto& [key, member] : value.items()) dehydrate_image_refs(member);
}

json message_to_storage_value(const ai::Message& message) {
  json value = ai::to_json(message);
  dehydrate_image_refs(value);
  return value;
}

// Escapes a key for a JSON pointer: "a/b~c" becomes "a~1b~0c". Working in a single pass keeps the
// "~" of a new "~1" from being escaped again.
std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Lists the pointers of image blocks, an outer block before those inside it. An image in the first
// element of "content" gives "/content/0", and a value that is itself an image gives the empty
// pointer, which names the whole value.
void collect_image_block_pointers(const json& value, const std::string& pointer,
                                  std::vector<std::string>& out) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      collect_image_block_pointers(value[i], pointer + "/" + std::to_string(i), out);
    }
    return;
  }
  if (!value.is_object()) return;
  const auto type = value.find("type");
  if (type != value.end() && *type == "image") out.push_back(pointer);
  for (const auto& [key, member] : value.items()) {
    collect_image_block_pointers(member, pointer + "/" + escape_pointer_token(key), out);
  }
}

// Gives a new id to each record whose id is missing or blank, leaving the others alone. The
// records change in place, and the returned count tells whether any did.
std::uint64_t fill_missing_record_ids(std::vector<StoredSessionRecord>& records) {
  std::uint64_t filled = 0;
  for (StoredSessionRecord& record : records) {
    if (record.record_id && !base::trim_unicode(*record.record_id).empty()) continue;
    record.record_id = new_record_id();
    ++filled;
  }
  return filled;
}

}  // namespace tessaron::session
