#pragma once

// The JSON Lines envelope: one Request per input line, one Response per
// output line.
//
//   {"id":"7","method":"ping","params":{...}}         a request
//   {"id":"7","result":"pong"}                         a success
//   {"id":null,"error":{"code":-2,"message":"..."}}   a failure

#include <concepts>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tessaron::base {

// The error codes of a Response; no other code is used.
// The method (or sub-method) does not exist or is not allowed here.
inline constexpr std::int32_t kErrorUnknownMethod = -1;
// The request is malformed: not a request line, missing or wrong parameters,
// or it names something that does not exist.
inline constexpr std::int32_t kErrorInvalidRequest = -2;
// The request was valid but carrying it out failed.
inline constexpr std::int32_t kErrorFailed = -3;

struct Request {
  std::optional<std::string> id;         // "id": a string, or null/absent
  std::string method;                    // "method": required
  std::optional<nlohmann::json> params;  // "params": any value; null counts as absent
};

// Reads one request line with the strict JSON reader. White space (space,
// tab, line feed, carriage return) may surround the object; any other text
// after it is an error. Keys match exactly; "id" takes a string or null (a
// number is an error), "method" a string, "params" any value; other keys are
// skipped whatever their values; a key given twice is "duplicate field `id`"
// (etc.); a missing method is "missing field `method`"; a value that is not
// an object is "invalid type: ..., expected a request object". Every error
// text ends with " at line L column C". Never throws.
Result<Request> read_request(std::string_view line);

// The id of a request line that was not read whole (its head alone was
// kept, or reading it failed): the "id" member of the top-level object when
// it is a string and lies whole within `head`, read as read_request reads
// it, before any fault further on; nullopt otherwise (no id there, null, a
// number, text that is no object). Reads no further than the id.
std::optional<std::string> request_id_in_head(std::string_view head);

struct ErrorBody {
  std::int32_t code = 0;
  std::string message;
};

// One answer. Built by ok() and err(), it has exactly one of `result` and
// `error`; a present result that is JSON null is written as "result":null.
struct Response {
  std::optional<std::string> id;  // always written; null when absent
  std::optional<nlohmann::json> result;
  std::optional<ErrorBody> error;

  // {id, result: value}.
  static Response ok(std::optional<std::string> id, nlohmann::json value);
  // {id, result: the string}.
  static Response ok(std::optional<std::string> id, std::string value);
  static Response ok(std::optional<std::string> id, const char* value);
  // A result converted by the caller: {id, result} on success, otherwise
  // {id, error: {-3, "failed to serialize response result: " + the error}}.
  static Response ok(std::optional<std::string> id, Result<nlohmann::json> converted);
  // Any value with a nlohmann::json conversion (to_json found by lookup); a
  // conversion that throws gives the -3 error above with the exception's
  // text.
  template <class T>
  requires std::constructible_from<nlohmann::json, const T&>
  static Response ok(std::optional<std::string> id, const T& value) {
    try {
      return ok(std::move(id), nlohmann::json(value));
    } catch (const std::exception& e) {
      return conversion_failed(std::move(id), e.what());
    }
  }

  // {id, error: {code, message}}.
  static Response err(std::optional<std::string> id, std::int32_t code, std::string message);

  // The compact one-line text, keys in the order "id", "result", "error" and
  // {"code","message"} inside the error; the result's objects keep their
  // sorted key order. No line feed. Never throws (apart from std::bad_alloc).
  std::string to_line() const;

 private:
  static Response conversion_failed(std::optional<std::string> id, std::string_view reason);
};

// The member `name` of the request's params when the params are an object
// and the member is a JSON string; nullopt otherwise (missing, another kind,
// or params absent or not an object).
std::optional<std::string> string_param(const Request& request, std::string_view name);

// Writes response.to_line() and a line feed to `out` and flushes.
void write_response(std::ostream& out, const Response& response);

}  // namespace tessaron::base
