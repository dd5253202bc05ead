#pragma once

// Whether a place in a Markdown text stands quoted: inside code, or inside a
// block quote. A model's reply is Markdown; what it writes there is quoted
// text, not something it does (see text_tool_calls.h).
//
// The text is read by the block structure of CommonMark, as far as quoting
// depends on it:
//  - containers: block quotes ("> ", continued lazily by a paragraph line)
//    and list items ("-", "+", "*", "1." or "1)" and the blank columns after
//    it; later lines belong to the item while indented that far, or blank),
//    nested in any order;
//  - code: a fenced block (a line of three or more backquotes or tildes,
//    indented at most three columns within its container, not yet closed by
//    a line of its own of at least as many of the same character in the
//    same container, nor by the end of its container); an indented block
//    (four columns or more within its container, tabs to the next multiple
//    of four, where no paragraph goes on); a code span (a backquote string
//    of the paragraph before the place with no string of the same length
//    after it before the place, but one after it);
//  - what ends a paragraph: a blank line, a heading ("#" to "######", or a
//    line of "=" or "-" under it), a thematic break, a fence, a new
//    container.
// HTML blocks and link definitions are read as paragraphs. More than 64
// containers open at once count as quoted (no reply nests that deep, and
// the reading stays linear).
// Pure and thread-safe; never fails. Linear in the length of the texts.

#include <string_view>

namespace tessaron::agent {

// Whether the text that goes on at the end of `before` with `after` (its
// first character not blank) stands quoted. `before` is read whole; of
// `after`, its first line (for the blocks) and its backquote strings (for a
// code span that closes in it).
bool quoted_in_markdown(std::string_view before, std::string_view after);

}  // namespace tessaron::agent
