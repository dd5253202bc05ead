/*
 * Checks how the bytes of stdout and stderr become result text. The reference test compares the
 * C++ rendering with a Python script that sees each stream complete: every pair is rendered once
 * from whole strings and again from OutputTail objects fed in chunks, and both must give the
 * script's text. The other tests cover how much an OutputTail retains and what finalize_output
 * adds for an exit code or a signal.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "tools/process/process_output.h"

namespace tessaron::tools::process {
namespace process_output_test {

// The result text as a few lines of Python compute it from every byte.
constexpr std::string_view kReference = R"PY(
import json, sys
def render(out, err):
  d_out, d_err = out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')
  text = d_out + d_err
  lines = text.split('\n')
  if len(lines) > 100 or len(text.encode()) > 30000:
      b = '\n'.join(lines[-100:]).encode()
      if len(b) > 30000:
          i = len(b) - 30000
          while i < len(b) and (b[i] & 0xC0) == 0x80:
              i += 1
          b = b[i:]
      text = b.decode()
      if len(lines) > 100:
          text = '[... %d lines truncated ...]\n' % (len(lines) - 100) + text
  return {'text': text, 'out_len': len(d_out.encode()), 'err_len': len(d_err.encode())}
cases = []
for i in range(int(sys.argv[2])):
  read = lambda name: open('%s/%d.%s' % (sys.argv[1], i, name), 'rb').read()
  cases.append(render(read('out'), read('err')))
json.dump(cases, sys.stdout)
)PY";

// Filled from the JSON keys of the same names. The lengths are those of each stream after decoding
// and before truncation, so one invalid byte counts as three, the UTF-8 size of U+FFFD.
struct Reference {
  std::string text;
  std::uint64_t out_len = 0;
  std::uint64_t err_len = 0;
};

// Runs the reference once over every (stdout, stderr) pair; nullopt
// without python3.
std::optional<std::vector<Reference>> references(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Must outlive the Python run below, which opens these files by index; the index also keeps the
  // answers in the order of the pairs.
  test::TempDir dir("output");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    test::write_file(dir / (std::to_string(i) + ".out"), pairs[i].first);
    test::write_file(dir / (std::to_string(i) + ".err"), pairs[i].second);
  }
  const auto printed = test::python_output(std::string(kReference),
                                           {dir.path().string(), std::to_string(pairs.size())});
  if (!printed) return std::nullopt;
  std::vector<Reference> out;
  for (const auto& item : nlohmann::json::parse(*printed)) {
    out.push_back({item["text"].get<std::string>(), item["out_len"].get<std::uint64_t>(),
                   item["err_len"].get<std::uint64_t>()});
  }
  return out;
}

std::string numbered_lines(int count, bool final_line_feed) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    if (i < count || final_line_feed) text += "\n";
  }
  return text;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A text whose bytes around `at` (from the end) hold invalid sequences and
// characters split by any cut there.
std::string straddling(std::size_t total, std::size_t at) {
  std::string text = repeat("ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", total / 12 + 1);
  text.resize(total);
  // The six bytes start two before the cut, which therefore falls between a broken three-byte
  // sequence (E2 82) and a broken four-byte one (F0 9F 98). For total 90000 and at 57232, pos is
  // 32766 and the cut is at 32768. `at` must be at least 4 and at most total - 2, or the
  // replacement would run past the end or pos would wrap.
  const std::size_t pos = total - at - 2;
  text.replace(pos, 6, "\xE2\x82\xF0\x9F\x98\xFF");
  return text;
}

TEST(OutputReference, WholeAndBoundedTextsMatchTheReference) {
  struct Case {
    std::string name;
    std::string out;
    std::string err;
  };
  // The limits apply to the joined, decoded text: more than 100 lines or more than 30000 bytes. A
  // byte cut alone adds no notice, so one line of 40000 bytes just loses its first 10000. Each
  // stream is decoded by itself, so E2 82 at the end of stdout and AC at the start of stderr
  // become two U+FFFD and not a euro sign. 40000 FF bytes grow to 120000 before the cut.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"100 lines, no final line feed", numbered_lines(100, false), ""},
      {"100 lines and a final line feed", numbered_lines(100, true), ""},
      {"101 lines", numbered_lines(101, false), ""},
      {"40000 bytes on one line", repeat("x", 40000), ""},
      {"40000 bytes of two-byte characters", repeat("\xC3\xA9", 20000), ""},
      {"40000 bytes of four-byte characters, odd cut", "z" + repeat("\xF0\x9F\x98\x80", 10000), ""},
      {"invalid bytes straddling the 30000-byte cut", straddling(40000, 30000), ""},
      // Read whole, the kept tail starts 32768 bytes from the end; read in
      // 1024-byte chunks, at byte 32768.
      {"invalid bytes straddling the kept tail (one read)", straddling(90000, 32768), ""},
      {"invalid bytes straddling the kept tail (1024-byte reads)", straddling(90000, 90000 - 32768),
       ""},
      {"stdout without final line feed, then stderr", "partial", "rest\n"},
      {"long stdout, short stderr", repeat("o\n", 30000), "e1\ne2"},
      {"short stdout, long stderr", "o1\no2\n", repeat("e\xFF\n", 30000)},
      {"both long, few lines", repeat("a", 50000), repeat("b", 50000)},
      {"lone continuation bytes",
       repeat("\x80\x80\x80\x80\x80"
              "a",
              10000),
       "\xBF"},
      {"a split sequence between the streams", "x\xE2\x82", "\xAC y"},
      {"many invalid bytes expand", repeat("\xFF", 40000), ""},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) pairs.emplace_back(c.out, c.err);
  const auto references_found = references(pairs);
  if (!references_found) GTEST_SKIP() << "python3 is needed for the reference";
  const std::vector<Reference>& wants = *references_found;
  // The loop indexes both lists with the same n, so a missing answer has to stop the test here.
  ASSERT_EQ(wants.size(), cases.size());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const Reference& want = wants[n];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_output_text(c.out, c.err), want.text);
    // 7-byte chunks split multi-byte characters between appends, while 100000 is longer than any
    // stream in the table and delivers each in one append.
    for (std::size_t chunk : {std::size_t{1024}, std::size_t{7}, std::size_t{100000}}) {
      // The `both long` row totals exactly 100000 bytes and so still runs with 7-byte chunks.
      if (chunk == 7 && c.out.size() + c.err.size() > 100000) continue;
      OutputTail out;
      OutputTail err;
      // An empty stream gets no append at all, so an untouched OutputTail has to render as empty
      // text.
      for (std::size_t i = 0; i < c.out.size(); i += chunk) out.append(c.out.substr(i, chunk));
      for (std::size_t i = 0; i < c.err.size(); i += chunk) err.append(c.err.substr(i, chunk));
      EXPECT_EQ(render_output_text(out, err), want.text) << "chunk " << chunk;
      EXPECT_EQ(out.decoded_bytes(), want.out_len) << "chunk " << chunk;
      EXPECT_EQ(err.decoded_bytes(), want.err_len) << "chunk " << chunk;
      // Counted over every source byte, including those the tail no longer holds.
      EXPECT_EQ(out.line_feeds(),
                static_cast<std::uint64_t>(std::count(c.out.begin(), c.out.end(), '\n')));
    }
  }
}

TEST(OutputTail, MemoryStaysBounded) {
  OutputTail tail;
  const std::string chunk(1024, 'y');
  for (int i = 0; i < 10000; ++i) tail.append(chunk);
  EXPECT_EQ(tail.total_bytes(), 10000u * 1024u);
  EXPECT_FALSE(tail.complete());
  // After 10,240,000 appended bytes the buffer may hold at most twice kKeep, while total_bytes
  // still counts them all.
  EXPECT_LE(tail.kept().size(), 2 * OutputTail::kKeep);
  EXPECT_EQ(tail.head(), std::string(OutputTail::kKeep, 'y'));
}

TEST(FinalizeOutput, HowTheChildEnded) {
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::optional<int> code;
    bool success;
    std::string want;
  };
  // `(no output)` stands in only for an empty success. The status line brings its own leading line
  // feed even when nothing precedes it, hence `\n[Exit code: 2]`. A missing code means the child
  // was ended by a signal.
  const Case cases[] = {
      {"exit 0, no output", "", "", 0, true, "(no output)"},
      {"exit 2, no output", "", "", 2, false, "\n[Exit code: 2]"},
      {"exit 0 with output", "hi\n", "", 0, true, "hi\n"},
      {"exit 1 with output", "a", "b", 1, false, "ab\n[Exit code: 1]"},
      {"negative code", "", "x", -1, false, "x\n[Exit code: -1]"},
      {"signal with output", "partial", "", std::nullopt, false,
       "partial\n[Process killed by signal]"},
      {"signal without output", "", "", std::nullopt, false, "\n[Process killed by signal]"},
      {"invalid byte", "\xFF", "", 0, true, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult whole = finalize_output(c.out, c.err, c.code, c.success);
    ASSERT_EQ(whole.content.size(), 1u);
    EXPECT_EQ(std::get<ToolContent::Text>(whole.content[0].value).text, c.want);
    EXPECT_EQ(whole.is_error, !c.success);
    OutputTail out;
    OutputTail err;
    out.append(c.out);
    err.append(c.err);
    // Compares the whole result, so the string and OutputTail overloads must agree on the error
    // flag as well as the text.
    EXPECT_EQ(finalize_output(out, err, c.code, c.success), whole);
  }
  OutputTail none;
  // The bare view of empty output is empty text; the placeholder belongs to finalize_output.
  EXPECT_EQ(output_view(none, none), ToolResult::text(""));
}

}  // namespace process_output_test
}  // namespace tessaron::tools::process
