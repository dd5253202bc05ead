#include "tools/web/html_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tessaron::tools::web {
namespace web_html_text_test {

struct Row {
  const char* input;
  const char* expected;
};

TEST(HtmlToTextTest, Conversions) {
  const Row rows[] = {
      {"<p>one</p><p>two</p>", "one\ntwo"},
      {"a<br>b<BR/>c< br />d", "a\nb\nc\nd"},
      {"c< br / >d", "c d"},
      {"<script>var s = '<p>x</p>';</script>after", "after"},
      {"<SCRIPT type=\"x\">code</ScRiPt>after", "after"},
      {"<scripts>x</script>y", "y"},
      // A closing tag with a space inside is not a block end: only the tags go.
      {"<style>body{}</style >after", "body{} after"},
      {"<!-- hidden -->word", "word"},
      {"<!-- a\n<b>c</b> -->word", "word"},
      {"x &lt;b&gt; y", "x <b> y"},
      {"&amp;lt;", "<"},
      {"&amp;nbsp;", "&nbsp;"},
      {"&copy; &NBSP;", "&copy; &NBSP;"},
      {"&#65;&#x42;&#x1F600;", "AB\U0001F600"},
      {"&#xD800;|&#4294967296;|&#X41;", "||&#X41;"},
      {"&#0065;", "A"},
      {"&#x110000;", ""},
      {"one  \t two\n\n\n\nthree", "one two\n\nthree"},
      {"a < b and c > d", "a d"},
      {"<div> </div>\n<p>\t</p><span></span>", ""},
      {"a\u00a0\u3000b\r\n  c", "a b\nc"},
      {"<li>x</li><li>y</li>", "x\ny"},
      {"</ h2 >t", "t"},
      {"a<>b", "a<>b"},
      {"a < b", "a < b"},
      {"x<<>y<a<b>z", "x y z"},
      {"<>>x<", "<>>x<"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(html_to_text(row.input), row.expected);
  }
}

// Non-ASCII decimal digits match the reference pattern and are removed.
TEST(HtmlToTextTest, ReferencesWithOtherDigitsAreRemoved) {
  EXPECT_EQ(decode_html_entities("x&#\u0661\u0662;y"), "xy");
  EXPECT_EQ(decode_html_entities("&#65;&#x42;"), "AB");
  EXPECT_EQ(decode_html_entities("&amp;lt;"), "<");
  EXPECT_EQ(decode_html_entities("&nbsp;"), " ");
  EXPECT_EQ(decode_html_entities("&#xdfff;&#x110000;&#99999999999;"), "");
  EXPECT_EQ(decode_html_entities("&#X41;"), "&#X41;");
  EXPECT_EQ(decode_html_entities("&#00065;"), "A");
}

TEST(HtmlTextTest, CleanAndNormalize) {
  EXPECT_EQ(clean_html_text("<b>a</b> &amp; <i>b</i>"), " a  &  b ");
  EXPECT_EQ(clean_html_text("&lt;b&gt;x"), "<b>x");
  EXPECT_EQ(clean_html_text("a < b"), "a < b");
  EXPECT_EQ(normalize_line(" a\tb\n\n   c  "), "a b c");
  EXPECT_EQ(normalize_line(" \t\n\u00a0"), "");
}

TEST(HtmlTextTest, QueryEncodingLikeQuotePlus) {
  // Expected values are Python's urllib.parse.quote_plus(s, safe='').
  const Row rows[] = {
      {"a b&c", "a+b%26c"},
      {"\u00e9", "%C3%A9"},
      {"-._~", "-._~"},
      {"/*", "%2F%2A"},
      {"q=1+2?#%", "q%3D1%2B2%3F%23%25"},
      {"\xe4\xb8\xad x", "%E4%B8%AD+x"},
  };
  for (const auto& row : rows) EXPECT_EQ(urlencoding_encode(row.input), row.expected) << row.input;
}

// A real page: no script text survives, never two blank lines in a row, and a
// second pass changes nothing.
TEST(HtmlToTextTest, InstalledPageInvariants) {
  const std::filesystem::path page = "/usr/share/doc/libre2-dev/syntax.html";
  if (!std::filesystem::exists(page)) GTEST_SKIP() << "no " << page;
  std::string html = test::read_file(page);
  html += "<script>secret_script_text()</script><style>.secret_style{}</style>";
  std::string text = html_to_text(html);
  EXPECT_GT(text.size(), 1000u);
  EXPECT_EQ(text.find("secret_script_text"), std::string::npos);
  EXPECT_EQ(text.find("secret_style"), std::string::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  EXPECT_EQ(text.find("<td>"), std::string::npos);
  // Decoded "&lt;" would be a tag the second time; without those, a second
  // pass changes nothing.
  for (char& c : text) {
    if (c == '<' || c == '&') c = 'x';
  }
  EXPECT_EQ(html_to_text(text), text);
}

}  // namespace web_html_text_test
}  // namespace tessaron::tools::web
