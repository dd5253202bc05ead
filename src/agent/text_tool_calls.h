#pragma once

// Recovery of tool calls that a model wrote into the text of its reply
// instead of emitting structured calls. Two wrappers are recognised,
// "[TOOL_CALL]...[/TOOL_CALL]" and "<minimax:tool_call>...</minimax:tool_call>"
// (tags in any letter case), holding either one hash-style call
//
//   {tool => function, args => {--tool read --path a.txt}}
//
// or a sequence of invoke elements
//
//   <invoke name="read"><parameter name="path">a.txt</parameter></invoke>
//
// optionally inside a single fenced code block. Recovered calls become
// ordinary "tool_use" blocks with ids "fallback_tool_use_N".
//
// A model's text may quote such a wrapper (from a web page, a file, a
// manual), and a quoted wrapper must not run. A model that writes its calls
// as text ends its reply with them, so only the reply's closing run of
// wrappers is read:
//  - a wrapper belongs to the closing run when, from it to the end of the
//    reply's text (its own text block and every later one), there stands
//    nothing but white space and further wrappers; reasoning and other
//    non-text blocks are no text;
//  - the run is read only when it does not stand quoted in Markdown
//    (markdown_quoting.h), the reply's text before it (the text blocks
//    before, then its own block up to the run) and the run read as one
//    Markdown text: not in a fenced code block, an indented code block or
//    a code span, and not in a block quote, also where these stand inside
//    block quotes and list items.
// So a wrapper with prose after it, on a "> " line, in a code span or a
// fenced block that closes after it (also one opened on a "> " or a list
// item's line), or indented as code, stays text; so do wrappers before the
// run, verbatim within their text.
// Nothing here fails: text that is not recognised stays text. All functions
// are thread-safe; the only shared state is the process-wide id counter.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"

namespace tessaron::agent {

// Turns the tool calls of the reply's closing run (see above) into
// "tool_use" blocks. A message that already holds a "tool_use" block, whose
// closing run yields no call, or that would then hold more than
// ai::kMaxReplyBlocks blocks (the bound of a streamed reply) is returned
// unchanged (its text blocks are not split). Otherwise each text block of
// the run is cut along the run's wrappers: the text around them stays as
// "text" blocks (verbatim, empty pieces left out), a wrapper that yields
// calls is replaced by them, a wrapper that yields none stays as literal
// text; other blocks are kept in place; `stop_reason` becomes "tool_use"
// and `usage` is kept.
ai::AssistantMessage normalize_assistant_tool_calls(ai::AssistantMessage message);

// The calls written in the inner text of one wrapper, in order; empty when the
// text is not recognised. Either exactly one hash-style call or one call per
// invoke element (all or nothing: any stray text or missing name drops every
// call of the wrapper, though the ids already taken stay taken).
std::vector<ai::ContentBlock> parse_fallback_tool_uses(std::string_view text);

// The JSON value of one argument written as text: entities decoded and the
// text trimmed; an empty text gives ""; a text that looks like JSON (starts
// with '{' or '[', is double-quoted, is true/false/null, or is a plain decimal
// number) gives the parsed value when it parses as one document, and the
// trimmed text as a JSON string otherwise (so "007" and "1e5" stay strings).
nlohmann::json parse_fallback_tool_value(std::string_view text);

// Decodes "&quot;", "&apos;", "&lt;", "&gt;" and "&amp;", in this order, each
// replaced once over the whole text (so "&amp;lt;" gives "&lt;"). Matching is
// case-sensitive; numeric references are left alone.
std::string decode_tool_call_text(std::string_view text);

// A new process-unique id "fallback_tool_use_N": N is a process-wide counter,
// incremented atomically for every id taken; the first id is
// "fallback_tool_use_1".
std::string create_fallback_tool_use_id();

// A canonical deep copy of `value`: object keys in ascending byte order at
// every level, so values that differ only in key order normalise to equal
// values.
nlohmann::json normalize_json_value(const nlohmann::json& value);

}  // namespace tessaron::agent
