/*
 * Pins the exact texts of the line protocol in both directions. read_request is checked through
 * outcome, which flattens a request or its error into one string; request_id_in_head is checked on
 * lines cut short; Response is checked through to_line and write_response. The tables compare
 * whole strings, so a change in wording, key order or error column fails a row.
 */
#include "base/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessaron::base {
namespace protocol_test {

using nlohmann::json;

// A request as one comparable text, or the reader's error.
std::string outcome(std::string_view line) {
  auto r = read_request(line);
  if (!r) return "error: " + r.error();
  std::string s = "id=" + (r->id ? *r->id : std::string("<none>")) + " method=" + r->method;
  s += " params=" + (r->params ? r->params->dump() : std::string("<none>"));
  return s;
}

TEST(ReadRequest, Table) {
  struct Row {
    const char* name;
    std::string line;
    std::string expected;
  };
  // Columns count the bytes read so far. A scalar of the wrong type is reported after its last
  // byte: in {"id":7 the 7 is byte 7, hence column 7. An object or array is reported before its
  // bracket is taken, so {"id":{} gives column 6. A duplicate is reported at the end of the
  // repeated key, a missing method at the closing brace. The first fault in reading order wins: a
  // numeric id comes before later broken syntax, and a missing method before trailing text.
  const Row rows[] = {
      {"method only", R"({"method":"ping"})", "id=<none> method=ping params=<none>"},
      {"null params and an extra key", R"({"id":"7","method":"ping","params":null,"extra":1})",
       "id=7 method=ping params=<none>"},
      {"null id", R"({"id":null,"method":"m"})", "id=<none> method=m params=<none>"},
      {"white space around", " \t{ \"method\" : \"m\" , \"params\" : [1] }\r\n",
       "id=<none> method=m params=[1]"},
      {"params keep the last of a repeated key", R"({"method":"m","params":{"b":1,"a":2,"b":3}})",
       "id=<none> method=m params={\"a\":2,\"b\":3}"},
      {"params of any kind", R"({"params":"text","method":"m","id":"x"})",
       "id=x method=m params=\"text\""},
      {"undeclared keys may repeat", R"({"x":1,"x":[{}],"method":"m","x":null})",
       "id=<none> method=m params=<none>"},
      {"escaped key names", R"({"meth\u006fd":"m","\u0069d":"\u00e9"})",
       "id=\xC3\xA9 method=m params=<none>"},
      {"numeric id", R"({"id":7,"method":"ping"})",
       "error: invalid type: integer `7`, expected a string at line 1 column 7"},
      {"numeric id before a syntax fault", R"({"id":7, oops)",
       "error: invalid type: integer `7`, expected a string at line 1 column 7"},
      {"object id", R"({"id":{},"method":"ping"})",
       "error: invalid type: map, expected a string at line 1 column 6"},
      {"missing method", R"({"id":"7"})", "error: missing field `method` at line 1 column 10"},
      {"method in other case", R"({"Method":"m"})",
       "error: missing field `method` at line 1 column 14"},
      {"duplicate id", R"({"id":"7","method":"ping","id":"8"})",
       "error: duplicate field `id` at line 1 column 30"},
      {"duplicate method", R"({"method":"a", "method" :"b"})",
       "error: duplicate field `method` at line 1 column 24"},
      {"duplicate params", R"({"params":1,"params":1,"method":"m"})",
       "error: duplicate field `params` at line 1 column 20"},
      {"null method", R"({"method":null})",
       "error: invalid type: null, expected a string at line 1 column 14"},
      {"array method", R"({"method":["a"]})",
       "error: invalid type: sequence, expected a string at line 1 column 10"},
      {"text after the object", R"({"id":"7","method":"ping"} x)",
       "error: trailing characters at line 1 column 28"},
      {"second object", R"({"id":"7","method":"ping"}{})",
       "error: trailing characters at line 1 column 27"},
      {"missing method before text after", R"({"id":"7"} x)",
       "error: missing field `method` at line 1 column 10"},
      {"array", " [1]",
       "error: invalid type: sequence, expected a request object at line 1 column 1"},
      {"string", R"("ping")",
       "error: invalid type: string \"ping\", expected a request object at line 1 column 6"},
      {"null", "null", "error: invalid type: null, expected a request object at line 1 column 4"},
      {"truncated", R"({"method":"m")", "error: EOF while parsing an object at line 1 column 13"},
      {"empty", "", "error: EOF while parsing a value at line 1 column 0"},
      {"invalid UTF-8", "{\"method\":\"\xFF\"}",
       "error: invalid unicode code point at line 1 column 13"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row.line), row.expected) << row.name;
  }
}

// Both the fields and the conversion below put b first, so the expected line with a first shows
// that the JSON object sorts its keys.
struct Record {
  int b = 2;
  std::string a = "x";
};
// The JSON library finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of Record.
void to_json(json& j, const Record& r) { j = json{{"b", r.b}, {"a", r.a}}; }

struct Unconvertible {};
// Stands for a value whose conversion throws; the table expects the exception's text inside an
// error response instead of an escaping exception.
void to_json(json&, const Unconvertible&) { throw std::runtime_error("no JSON form"); }

// The id of a line of which only the start is known: found where
// read_request would take it, before the text is cut off.
TEST(RequestIdInHead, Table) {
  struct Row {
    const char* name;
    std::string head;
    std::optional<std::string> id;
  };
  // An id counts only at the top level and only once its closing quote is in the head. With
  // {"params":{"id":"inner"},"id":"outer" the nested id is passed over and outer is found; if the
  // text ends inside params, there is no id to give. Null and numeric ids give none either.
  const Row rows[] = {
      {"id first, cut in params", R"({"id":"big","method":"x","params":{"x":"AAA)", "big"},
      {"id after the method", R"( {"method":"x","id":"b\u00e9","params":[1,)", "b\u00e9"},
      {"id after whole params", R"({"params":{"id":"inner"},"id":"outer","x":)", "outer"},
      {"params cut before the id", R"({"params":{"id":"inner","x":"AAA)", std::nullopt},
      {"id cut itself", R"({"id":"bi)", std::nullopt},
      {"null id", R"({"id":null,"method":"x","params":"AAA)", std::nullopt},
      {"number id", R"({"id":7,"method":"x","params":"AAA)", std::nullopt},
      {"an array", R"([{"id":"a"},)", std::nullopt},
      {"no JSON", "id: a", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(request_id_in_head(row.head), row.id);
  }
}

TEST(Response, Lines) {
  struct Row {
    const char* name;
    Response response;
    std::string line;
  };
  // An absent id is written as null, not left out, and a null result is still written as a result.
  // A failed conversion keeps the request's id and turns into code -3 with the cause appended. In
  // the last row the byte FF, which is not valid UTF-8, comes out as the replacement character EF
  // BF BD.
  const Row rows[] = {
      {"string result", Response::ok("7", "pong"), R"({"id":"7","result":"pong"})"},
      {"std::string result", Response::ok("7", std::string("pong")),
       R"({"id":"7","result":"pong"})"},
      {"error without id", Response::err(std::nullopt, -2, "missing params"),
       R"({"id":null,"error":{"code":-2,"message":"missing params"}})"},
      {"null result is written", Response::ok(std::nullopt, json(nullptr)),
       R"({"id":null,"result":null})"},
      {"record with sorted keys", Response::ok("1", Record{}),
       R"({"id":"1","result":{"a":"x","b":2}})"},
      {"generic value", Response::ok("1", json{{"z", 1}, {"a", {1.5, false}}}),
       R"({"id":"1","result":{"a":[1.5,false],"z":1}})"},
      {"conversion that throws", Response::ok("1", Unconvertible{}),
       R"({"id":"1","error":{"code":-3,"message":"failed to serialize response result: no JSON form"}})"},
      {"conversion that fails", Response::ok("2", Result<json>(Err("cycle"))),
       R"({"id":"2","error":{"code":-3,"message":"failed to serialize response result: cycle"}})"},
      {"escaping and UTF-8", Response::err("q\"\xC3\xA9", -1, "unknown method: a\tb\xFF"),
       "{\"id\":\"q\\\"\xC3\xA9\",\"error\":{\"code\":-1,\"message\":\"unknown method: "
       "a\\tb\xEF\xBF\xBD\"}}"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.response.to_line(), row.line) << row.name;
  }

  const Response ok = Response::ok("7", 5);
  EXPECT_TRUE(ok.result && !ok.error);
  // The error is already in place before to_line is called: the conversion runs inside ok, and
  // result stays unset.
  const Response failed = Response::ok("7", Unconvertible{});
  EXPECT_TRUE(!failed.result && failed.error && failed.error->code == kErrorFailed);
  EXPECT_EQ(failed.id, "7");
}

TEST(Response, WrittenAsOneLine) {
  std::ostringstream out;
  // The newline inside the text is written as an escape, so the only raw newlines in the stream
  // are the ones that end each response.
  write_response(out, Response::ok("1", json{{"text", "a\nb"}}));
  write_response(out, Response::err(std::nullopt, kErrorInvalidRequest, "invalid JSON: x"));
  EXPECT_EQ(out.str(),
            "{\"id\":\"1\",\"result\":{\"text\":\"a\\nb\"}}\n"
            "{\"id\":null,\"error\":{\"code\":-2,\"message\":\"invalid JSON: x\"}}\n");
}

}  // namespace protocol_test
}  // namespace tessaron::base
