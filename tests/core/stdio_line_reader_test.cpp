/*
 * Runs LineReader over real pipes and checks that an input gives the same outcomes however its
 * bytes are cut up on the way. A writer thread pushes the input in fixed pieces while the test
 * thread calls next(). The first test collects lines until another status comes and compares them
 * with the final error; the second gives the reader a small memory limit and checks the exact
 * sequence of lines and drops. Both rely on destruction order to join the writer before the read
 * end closes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "core/stdio/line_reader.h"

namespace tessaron::core::stdio {
namespace stdio_line_reader_test {

struct Read {
  std::vector<std::string> lines;
  std::string error;  // empty when the input simply ended
};

// Feeds `input` through a pipe in pieces of `piece` bytes and reads it all.
Read read_all(const std::string& input, std::size_t piece) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]);
  // The writer needs its own thread because a pipe holds a limited amount, and a long input would
  // block write() before anyone reads. The lambda owns the write end, so it closes when the thread
  // is done and the reader sees the end of input. Declared after read_end, the thread is joined
  // before that closes; otherwise a late write could raise SIGPIPE.
  std::jthread writer([fd = base::UniqueFd(fds[1]), input, piece]() {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::string part = input.substr(at, piece);
      if (::write(fd.get(), part.data(), part.size()) < 0) return;
    }
  });
  LineReader reader(read_end.get());
  Read out;
  while (true) {
    LineReader::Next next = reader.next();
    if (next.status == LineReader::Status::Line) {
      out.lines.push_back(next.line);
      continue;
    }
    if (next.status == LineReader::Status::Error) out.error = next.error;
    // Sticky: the same outcome again.
    EXPECT_EQ(reader.next().status, next.status);
    return out;
  }
}

TEST(LineReader, SplitsLines) {
  // Five bytes more than three full reads, so the line must be put together from at least four.
  const std::string long_line(3 * LineReader::kReadSize + 5, 'x');
  struct Case {
    const char* name;
    std::string input;
    Read expected;
  };
  const Case cases[] = {
      {"plain", "a\nb\n", {{"a", "b"}, ""}},
      {"one carriage return dropped", "a\r\nb\r\r\n", {{"a", "b\r"}, ""}},
      {"a lone carriage return stays", "a\rb\n", {{"a\rb"}, ""}},
      {"last line without a line feed", "a\nlast", {{"a", "last"}, ""}},
      {"empty lines kept", "\n\n", {{"", ""}, ""}},
      {"nothing", "", {{}, ""}},
      {"longer than a read", long_line + "\nz", {{long_line, "z"}, ""}},
      {"invalid UTF-8 ends the reading",
       "a\n\xff\nb\n",
       {{"a"}, "stream did not contain valid UTF-8"}},
      {"a code point split across reads", "\xE2\x80\x94\n", {{"\xE2\x80\x94"}, ""}},
  };
  for (const Case& c : cases) {
    // With pieces of one byte, a read can end between a carriage return and its line feed, or
    // inside the three bytes E2 80 94.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      const Read got = read_all(c.input, piece);
      EXPECT_EQ(got.lines, c.expected.lines) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.error, c.expected.error) << c.name << " in pieces of " << piece;
    }
  }
}

// A line that memory cannot hold costs only itself: it comes out as
// Dropped with its head and the reason, and the lines around it are read.
TEST(LineReader, DropsALineItCannotHold) {
  constexpr std::size_t kHeld = 3 * LineReader::kReadSize;
  const std::string big = "{\"id\":\"big\",\"x\":\"" + std::string(4 * kHeld, 'A') + "\"}";
  // Dropped rows name the whole line; its head comes out.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<LineReader::Status, std::string>> expected;
  };
  using S = LineReader::Status;
  // Exactly at the limit, and must still come out whole; big is 4 * kHeld + 19 bytes long.
  const std::string fits(kHeld, 'f');
  const Case cases[] = {
      {"between two lines",
       "a\n" + big + "\nb\n",
       {{S::Line, "a"}, {S::Dropped, big}, {S::Line, "b"}}},
      {"at the end without a line feed", "a\n" + big, {{S::Line, "a"}, {S::Dropped, big}}},
      {"with a carriage return", big + "\r\nb", {{S::Dropped, big}, {S::Line, "b"}}},
      {"a line that just fits", fits + "\n", {{S::Line, fits}}},
      {"invalid UTF-8 inside is never looked at",
       "\xff" + big + "\nb\n",
       {{S::Dropped, "\xff" + big}, {S::Line, "b"}}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      base::UniqueFd read_end(fds[0]);
      std::jthread writer([fd = base::UniqueFd(fds[1]), input = c.input, piece]() {
        for (std::size_t at = 0; at < input.size(); at += piece) {
          const std::string part = input.substr(at, piece);
          if (::write(fd.get(), part.data(), part.size()) < 0) return;
        }
      });
      LineReader reader(read_end.get(), -1, kHeld);
      for (const auto& [status, text] : c.expected) {
        LineReader::Next next = reader.next();
        ASSERT_EQ(next.status, status);
        if (status == S::Line) {
          EXPECT_EQ(next.line, text);
          continue;
        }
        // What was held when the line was given up, at most the head's size.
        EXPECT_TRUE(text.starts_with(next.line));
        // The two bounds can both hold only while kDroppedHeadBytes is larger than kHeld, that is,
        // than three reads.
        EXPECT_GT(next.line.size(), kHeld);
        EXPECT_LE(next.line.size(), LineReader::kDroppedHeadBytes);
        EXPECT_EQ(next.error, "std::bad_alloc");
      }
      // The rest of a dropped line must not surface as a further outcome.
      EXPECT_EQ(reader.next().status, S::End);
    }
  }
}

}  // namespace stdio_line_reader_test
}  // namespace tessaron::core::stdio
