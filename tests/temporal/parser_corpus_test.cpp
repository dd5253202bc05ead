// The expected-resolution corpus (corpus/{en,zh-hans,zh-hant}.tsv) run
// through the resolution frame with the real parser, as a host sees it.
// Each row: hint, reference (local date-time with its offset), text, then
// matched, kind, scope, target date, target time and matched expression;
// "-" is no hint or a null member.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temporal/natural_time_parser.h"
#include "temporal/resolution.h"

namespace tessaron::temporal {
namespace parser_corpus_test {

// The cells stay as raw text, and results are turned into text to be compared with them. The first
// member is "file:line", used to name the row in failures.
struct Row {
  std::string where;
  std::string hint, reference, text, matched, kind, scope, date, time, expression;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    // On the last cell tab is npos, and the oversized length makes substr stop at the end of the
    // line. Empty cells are kept: "a", two tabs and "b" give three cells.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

std::vector<Row> read_corpus(const std::string& name) {
  const std::string path = std::string(TESSARON_TEMPORAL_CORPUS) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Row> rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number matches the line in the
    // corpus file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto cells = split_tabs(line);
    EXPECT_EQ(cells.size(), 9u) << name << ":" << number;
    // The expectation above doesn't stop the function, so a malformed row must be skipped here
    // before cells[8] is read.
    if (cells.size() != 9) continue;
    // Filled by position: the order must follow the members of Row, with the location first.
    rows.push_back({name + ":" + std::to_string(number), cells[0], cells[1], cells[2], cells[3],
                    cells[4], cells[5], cells[6], cells[7], cells[8]});
  }
  return rows;
}

// "2025-03-15T09:30:00+08:00"
OffsetDateTime reference_of(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
  char sign = '+';
  // Nine fields must be read. A reference ending in "Z" would give only seven and fail the check
  // below.
  const int read = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s,
                               &sign, &oh, &om);
  EXPECT_EQ(read, 9) << text;
  using namespace std::chrono;
  const local_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  // The sign applies to hours and minutes together: "-03:30" is minus 210 minutes, not minus 180
  // plus 30.
  const seconds offset = (sign == '-' ? -1 : 1) * (hours{oh} + minutes{om});
  return {LocalDateTime{day.time_since_epoch() + hours{h} + minutes{mi} + seconds{s}}, offset};
}

// "-" and any unlisted spelling become kUnknown, so a mistyped hint isn't reported here.
TemporalLanguage hint_of(const std::string& hint) {
  if (hint == "en") return TemporalLanguage::kEn;
  if (hint == "zh-Hans") return TemporalLanguage::kZhHans;
  if (hint == "zh-Hant") return TemporalLanguage::kZhHant;
  return TemporalLanguage::kUnknown;
}

std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

void run_corpus(const std::string& name) {
  const auto rows = read_corpus(name);
  // Without this an empty corpus would pass, as the loop would check nothing.
  EXPECT_FALSE(rows.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where + " " + row.text);
    // The zone name is the same for every row, while the offset comes from the row's own
    // reference.
    const TemporalResolution r =
        resolve_temporal(row.text, reference_of(row.reference), "Asia/Shanghai", hint_of(row.hint),
                         default_time_parser());
    // These checks don't stop the test, so one row reports all the members that differ.
    EXPECT_EQ(r.matched ? "true" : "false", row.matched);
    EXPECT_EQ(r.kind ? std::string(temporal_kind_text(*r.kind)) : "-", row.kind);
    EXPECT_EQ(temporal_scope_text(r.scope), row.scope);
    EXPECT_EQ(or_dash(r.target_date), row.date);
    EXPECT_EQ(or_dash(r.target_time), row.time);
    EXPECT_EQ(or_dash(r.matched_expression), row.expression);
  }
}

TEST(ParserCorpus, English) { run_corpus("en.tsv"); }
TEST(ParserCorpus, SimplifiedChinese) { run_corpus("zh-hans.tsv"); }
TEST(ParserCorpus, TraditionalChinese) { run_corpus("zh-hant.tsv"); }

}  // namespace parser_corpus_test
}  // namespace tessaron::temporal
