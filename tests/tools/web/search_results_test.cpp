/*
 * Runs the DuckDuckGo page parser and the instant-answer reader on small inputs built in memory,
 * so no network is needed. The HTML cases join anchors made by link() and snippet() into one page,
 * parse it, and compare the ordered results; where an anchor stands matters, because a snippet
 * belongs to the link before it. The instant-answer cases go in two steps: JSON is first read into
 * a payload, which may fail, and only a good payload is turned into results. Both halves drop
 * repeated addresses and stop at a caller's limit.
 */
#include "tools/web/search_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::tools::web {
namespace web_search_results_test {

// Nothing is escaped here: href and title go into the markup as given, so a case that needs an
// entity must write it itself, as with "&amp;" in the addresses below.
std::string link(std::string_view href, std::string_view title,
                 std::string_view cls = "result__a") {
  return "<a rel=\"nofollow\" class=\"" + std::string(cls) + "\" href=\"" + std::string(href) +
         "\">" + std::string(title) + "</a>\n";
}
std::string snippet(std::string_view html) {
  return "<a class=\"result__snippet\" href=\"x\">" + std::string(html) + "</a>\n";
}

TEST(ParseDdgHtmlTest, AddressesTitlesAndSnippets) {
  std::string page =
      "<div class=\"result--ad\">" +
      link("https://duckduckgo.com/y.js?ad_domain=ads.test&amp;u=1", "An <b>ad</b>") +
      snippet("ad text") + "</div>" +
      link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1&amp;rut=abc",
           " Example <b>A</b> &amp; co ") +
      snippet("First <b>snippet</b>\n  here") +
      link("https://other.test/l/?uddg=https%3A%2F%2Fno.test%2F", "Not unwrapped") +
      link("/about", "About") + snippet("<div>about</div>") + link("bareword", "Skipped") +
      snippet("never shown") +
      link("https://www.DuckDuckGo.com/l/?x=1&uddg=a+b%20c", "Unwrapped as is") +
      link("HTTPS://Example.ORG:443/a?b=1", "Duplicate of the first once serialised") +
      link("https://example.org/a?b=1", "Also a duplicate");
  auto results = parse_ddg_html_results(page, 20);
  // Only a duckduckgo.com host, in any letter case and also under www, has its uddg value
  // unwrapped; other.test keeps its address whole. The unwrapped value is taken as it decodes, so
  // "a+b%20c" gives "a b c" although that is no address, while a relative "/about" is completed
  // with the site's host.
  const std::vector<SearchResult> expected = {
      {"An ad", "https://duckduckgo.com/y.js?ad_domain=ads.test&u=1", "ad text"},
      {"Example A & co", "https://example.org/a?b=1", "First snippet here"},
      {"Not unwrapped", "https://other.test/l/?uddg=https%3A%2F%2Fno.test%2F", ""},
      {"About", "https://duckduckgo.com/about", "about"},
      {"Unwrapped as is", "a b c", ""},
  };
  EXPECT_EQ(results, expected);
}

TEST(ParseDdgHtmlTest, SeenBeforeTitleAndSnippetWindows) {
  // The first link has no title: skipped, but its address still blocks the second.
  std::string page = link("https://a.test/", "<i></i>") + link("https://a.test/", "A") +
                     link("https://b.test/", "B") + link("bad", "skipped link") +
                     snippet("after the next link") + link("https://c.test/", "C") +
                     std::string(1990, ' ') + snippet("too far");
  auto results = parse_ddg_html_results(page, 20);
  ASSERT_EQ(results.size(), 2u);
  // The link with the address "bad" gives no result, but it still ends the stretch searched for
  // B's snippet, so the text after it is not credited to B.
  EXPECT_EQ(results[0], (SearchResult{"B", "https://b.test/", ""}));
  // The snippet starts 1991 bytes after C's closing tag (a line feed and 1990 spaces) and is
  // itself 47 bytes long up to its own closing tag. It therefore begins inside the 2000 bytes but
  // ends outside them, and is not found.
  EXPECT_EQ(results[1], (SearchResult{"C", "https://c.test/", ""}));

  // Within 2000 bytes after the last link the snippet is found.
  std::string near = link("https://c.test/", "C") + std::string(1000, ' ') + snippet("near");
  EXPECT_EQ(parse_ddg_html_results(near, 5)[0].snippet, "near");
  // A window end inside a multi-byte character moves to a boundary.
  std::string multibyte = link("https://c.test/", "C") + std::string(1999, 'x') + "\xc3\xa9";
  EXPECT_EQ(parse_ddg_html_results(multibyte, 5).size(), 1u);
}

TEST(ParseDdgHtmlTest, ClassWordBoundariesAreUnicode) {
  // The class must contain result__a as a whole word. A space or hyphen ends a word, so
  // "result__a-x" matches. A letter or digit does not, even outside ASCII: the bytes c3 a9 are "é"
  // and d9 a1 an Arabic digit, and a check limited to ASCII would wrongly accept both.
  const std::pair<const char*, bool> rows[] = {
      {"result__a", true},          {"js result__a x", true},     {"-result__a", true},
      {"result__a-x", true},        {"result__ab", false},        {"xresult__a", false},
      {"\xc3\xa9result__a", false}, {"result__a\xd9\xa1", false}, {"result_a", false},
  };
  for (const auto& [cls, matches] : rows) {
    auto results = parse_ddg_html_results(link("https://x.test/", "T", cls), 5);
    EXPECT_EQ(results.size(), matches ? 1u : 0u) << cls;
  }
  EXPECT_TRUE(parse_ddg_html_results("no links at all", 5).empty());
}

TEST(ParseDdgHtmlTest, StopsAtMaxResults) {
  std::string page;
  // Each address differs in its last digit, so the limit alone, and not the removal of duplicates,
  // brings ten links down to three.
  for (int i = 0; i < 10; ++i) page += link("https://x.test/" + std::to_string(i), "T");
  auto results = parse_ddg_html_results(page, 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].url, "https://x.test/2");
}

TEST(InstantAnswerTest, PushInstantItem) {
  std::vector<SearchResult> results;
  SeenSet seen;
  // The title is the part before " - ", with the spaces; the snippet keeps the whole text without
  // its tags. "Hyphen-joined" has no such separator and serves as both.
  push_instant_item(std::string("  https://w.test/x "), std::string("Word - a <b>phrase</b>"),
                    results, seen, 5);
  push_instant_item(std::string("https://w.test/y"), std::string("Hyphen-joined"), results, seen,
                    5);
  push_instant_item(std::string("https://w.test/z"), std::string("<br><hr>"), results, seen, 5);
  push_instant_item(std::string("https://w.test/x"), std::string("again"), results, seen, 5);
  push_instant_item(std::nullopt, std::string("no url"), results, seen, 5);
  push_instant_item(std::string("https://w.test/n"), std::nullopt, results, seen, 5);
  const std::vector<SearchResult> expected = {
      {"Word", "https://w.test/x", "Word - a phrase"},
      {"Hyphen-joined", "https://w.test/y", "Hyphen-joined"},
  };
  EXPECT_EQ(results, expected);
  // An item whose text is only markup is dropped without its address being recorded, so a later
  // item could still use it. The page parser does the opposite: there a link without a title still
  // blocks its address.
  EXPECT_FALSE(seen.contains("https://w.test/z"));
  // Two results are already held and the limit is now 2, so a new and otherwise valid item is
  // refused.
  push_instant_item(std::string("https://w.test/q"), std::string("full"), results, seen, 2);
  EXPECT_EQ(results.size(), 2u);
}

TEST(InstantAnswerTest, PayloadVariants) {
  struct Row {
    const char* json;
    std::vector<SearchResult> expected;
  };
  // A missing Heading gives the default title, but an empty one stays empty. A blank abstract
  // gives no result. An entry with a Topics list, even an empty one, is a group and its own link
  // is ignored, so "G" is absent; with Topics null it is a plain item, so "P" stays.
  const Row rows[] = {
      {R"({"AbstractURL":" https://a.test ","AbstractText":"<b>Abs</b> text","Results":[]})",
       {{"DuckDuckGo Instant Answer", "https://a.test", "Abs text"}}},
      {R"({"Heading":" H ","AbstractURL":"https://a.test","AbstractText":"t",
          "Results":[{"FirstURL":"https://a.test","Text":"dup"},{"FirstURL":"https://r.test","Text":"R - x"}]})",
       {{"H", "https://a.test", "t"}, {"R", "https://r.test", "R - x"}}},
      {R"({"Heading":"","AbstractURL":"https://a.test","AbstractText":"t","Other":[1]})",
       {{"", "https://a.test", "t"}}},
      {R"({"AbstractURL":"https://a.test","AbstractText":"  ","Heading":null})", {}},
      {R"({"RelatedTopics":[{"FirstURL":"https://g.test","Text":"G","Topics":[]},
          {"FirstURL":"https://p.test","Text":"P","Topics":null},
          {"Name":"n","Topics":[{"FirstURL":"https://t1.test","Text":"T1"},{"FirstURL":"https://t2.test","Text":"T2"}]}]})",
       {{"P", "https://p.test", "P"}, {"T1", "https://t1.test", "T1"}}},
  };
  for (const auto& row : rows) {
    auto payload = read_instant_answer(row.json);
    ASSERT_TRUE(payload.ok()) << row.json << ": " << payload.error();
    // The limit of 2 matters in the last row: "P" and "T1" fill it and "T2" is left out.
    EXPECT_EQ(parse_instant_answer_results(*payload, 2), row.expected) << row.json;
  }
}

TEST(InstantAnswerTest, UnreadablePayloads) {
  // Null is refused for the lists, although a null Heading is accepted above. A repeated known
  // member is an error at the top level and inside a result, and so are a wrong type, a top level
  // that is not an object, and text after the closing brace.
  for (const char* json : {
           R"({"Results":null})",
           R"({"RelatedTopics":null})",
           R"({"Heading":"a","Heading":"b"})",
           R"({"Results":[{"Text":"a","Text":"b"}]})",
           R"({"Heading":7})",
           R"({"Results":[1]})",
           R"([])",
           R"({"Results":[]} x)",
       }) {
    EXPECT_FALSE(read_instant_answer(json).ok()) << json;
  }
  // Undeclared members may repeat.
  EXPECT_TRUE(read_instant_answer(R"({"X":1,"X":2})").ok());
}

}  // namespace web_search_results_test
}  // namespace tessaron::tools::web
