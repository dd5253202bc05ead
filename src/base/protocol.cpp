/*
 * Turns input lines into Request values and Response values into output lines. read_request parses
 * a line with a RequestCheck attached, which judges keys and kinds during the parse, then checks
 * the overall shape and copies the members out. request_id_in_head uses the same parser with an
 * IdCatch, which only wants the id. On the way out, the ok and err builders fill a Response,
 * to_line renders it and write_response sends it.
 */
#include "base/protocol.h"

#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/strict_json.h"

namespace tessaron::base {
namespace {

constexpr std::string_view kExpectedRequest = "a request object";

enum Field { kId = 0, kMethod = 1, kParams = 2 };

// Checks the request's members while the line is read, so that a repeated
// key or a value of the wrong kind is reported where it stands, before any
// syntax fault later in the line.
class RequestCheck final : public JsonMemberCheck {
 public:
  // Remembers which field the key names, since check_value is given the value and must know which
  // rule applies. An empty text accepts the key; an error text refuses it.
  std::string check_key(std::string_view key) override {
    auto field = keys_.claim(key);
    if (!field) return std::move(field).error();
    current_ = *field;
    return {};
  }

  std::string check_value(std::string_view, JsonValue value) override {
    switch (current_) {
      case kId:
        if (value.is_null() || value.is_string()) return {};
        return invalid_type(value.describe(), "a string");
      case kMethod:
        if (value.is_string()) return {};
        return invalid_type(value.describe(), "a string");
      // "params" may hold any value, and so may keys that are not declared.
      default:
        return {};
    }
  }

  bool has_method() const { return keys_.seen(kMethod); }

 private:
  DeclaredKeys<3> keys_{"id", "method", "params"};
  int current_ = DeclaredKeys<3>::kUndeclared;
};

// Takes the "id" member's string and stops the reading there.
class IdCatch final : public JsonMemberCheck {
 public:
  std::string check_key(std::string_view key) override {
    at_id_ = key == "id";
    return {};
  }
  std::string check_value(std::string_view, JsonValue value) override {
    if (!at_id_) return {};
    if (value.is_string()) id = std::string(value.as_string());
    // Any non-empty text ends the parse, so this one is a stop signal and not a message for the
    // user. It is returned for an id of another kind too, which leaves `id` empty.
    return "stop";
  }

  std::optional<std::string> id;

 private:
  bool at_id_ = false;
};

}  // namespace

// The parse result is dropped on purpose: finding the id makes the parse fail with "stop", and
// what was caught stays in the check.
std::optional<std::string> request_id_in_head(std::string_view head) {
  IdCatch check;
  StrictJsonOptions options;
  options.allow_trailing_text = true;
  options.member_check = &check;
  (void)parse_strict_json(head, options);
  return std::move(check.id);
}

Result<Request> read_request(std::string_view line) {
  // An array is refused at its bracket, without reading it.
  std::size_t first = 0;
  while (first < line.size() && (line[first] == ' ' || line[first] == '\t' || line[first] == '\n' ||
                                 line[first] == '\r')) {
    ++first;
  }
  if (first < line.size() && line[first] == '[') {
    const TextPosition at = text_position(line, first);
    return Err(invalid_type("sequence", kExpectedRequest) + at_position(at.line, at.column));
  }

  RequestCheck check;
  StrictJsonOptions options;
  options.allow_trailing_text = true;  // the record first, then the rest of the line
  options.member_check = &check;
  auto doc = parse_strict_json(line, options);
  if (!doc) return Err(std::move(doc).error());
  const JsonValue root = doc->root();
  if (!root.is_object()) return Err(root.located(invalid_type(root.describe(), kExpectedRequest)));
  // The shape is judged before the rest of the line, so "{} x" is reported as a missing method and
  // not as trailing text.
  if (!check.has_method()) return Err(root.located_at_end(missing_field("method")));
  if (auto end = doc->expect_end(); !end) return Err(std::move(end).error());

  Request request;
  for (const JsonMember& m : root.members()) {
    if (m.key == "id") {
      if (m.value.is_string()) request.id = std::string(m.value.as_string());
    } else if (m.key == "method") {
      // No kind test is needed here, because RequestCheck has already refused a method that is not
      // a string.
      request.method = std::string(m.value.as_string());
    } else if (m.key == "params") {
      // A null leaves params unset, so string_param and other readers need to handle only one form
      // of absence.
      if (!m.value.is_null()) request.params = m.value.to_json();
    }
  }
  return request;
}

Response Response::ok(std::optional<std::string> id, nlohmann::json value) {
  Response r;
  r.id = std::move(id);
  r.result = std::move(value);
  return r;
}

Response Response::ok(std::optional<std::string> id, std::string value) {
  // Wrapping the string in a json value selects the json overload; passing the string itself would
  // call this function again.
  return ok(std::move(id), nlohmann::json(std::move(value)));
}

Response Response::ok(std::optional<std::string> id, const char* value) {
  return ok(std::move(id), nlohmann::json(value));
}

Response Response::ok(std::optional<std::string> id, Result<nlohmann::json> converted) {
  // A failed conversion still gives an answer with the caller's id, so the request does not go
  // unanswered.
  if (!converted) return conversion_failed(std::move(id), converted.error());
  return ok(std::move(id), std::move(converted).value());
}

Response Response::err(std::optional<std::string> id, std::int32_t code, std::string message) {
  Response r;
  r.id = std::move(id);
  r.error = ErrorBody{code, std::move(message)};
  return r;
}

Response Response::conversion_failed(std::optional<std::string> id, std::string_view reason) {
  return err(std::move(id), kErrorFailed,
             "failed to serialize response result: " + std::string(reason));
}

std::string Response::to_line() const {
  OrderedJsonWriter writer;
  writer.member("id", id ? nlohmann::json(*id) : nlohmann::json(nullptr));
  // This tests whether a result is present, not what it holds: a JSON null is present and gets
  // written, while an error response has no "result" key.
  if (result) writer.member("result", *result);
  if (error) {
    writer.begin_object("error")
        .member("code", error->code)
        .member("message", error->message)
        .end_object();
  }
  return writer.finish();
}

std::optional<std::string> string_param(const Request& request, std::string_view name) {
  // The test for absent params must come first, since the later ones dereference the optional.
  if (!request.params || !request.params->is_object()) return std::nullopt;
  const auto it = request.params->find(name);
  if (it == request.params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void write_response(std::ostream& out, const Response& response) {
  out << response.to_line() << '\n';
  // The flush hands the line on at once, so a reader waiting for this answer does not depend on
  // later output filling the buffer.
  out.flush();
}

}  // namespace tessaron::base
