// The file tools against the plain programs or loops they stand in for:
// read of a 200-line slice vs reading the file and counting line feeds with
// memchr; one edit in a 50 MB file vs `sed -i`; ls of 100,000 entries vs
// `LC_ALL=C ls -a`; glob of a rare name over 200,000 files vs `find -name`;
// grep over /usr/include vs bare `rg` with the same arguments. wall_ratio is
// the figure of each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "compare.h"
#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"

namespace file_tools_bench {

namespace fs = std::filesystem;
using namespace tessaron;

// A scratch directory removed at exit.
const fs::path& scratch() {
  // Built on the first call and shared by the benchmarks that follow, so files one of them makes
  // last until the process exits normally.
  static const struct Dir {
    fs::path path;
    Dir() {
      std::string pattern = (fs::temp_directory_path() / "tessaron-files-bench-XXXXXX").string();
      // Without a folder there is no place to put the large files, so the program stops before any
      // benchmark writes.
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Dir() {
      // The error_code form reports a failure without throwing; an exception leaving this
      // destructor would end the program.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

void write_text(const fs::path& path, const std::string& text) {
  // The callers name subfolders that don't exist yet, and opening a stream doesn't create them.
  // The temporary stream below closes at the end of its statement, so the text is on file when
  // this returns.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Blocks until the command has ended. The time includes starting the shell as well as the program.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

void BM_ReadSliceVsMemchr(benchmark::State& state) {
  const fs::path file = scratch() / "read" / "big.txt";
  // The library may call this function several times while it looks for an iteration count, so the
  // file is made only once.
  if (!fs::exists(file)) {
    // Each line is 37 bytes, so the loop stops after 226,717 lines, 79 bytes short of 8 MiB. The
    // slice of 200 lines at offset 100000 thus lies well inside the file.
    std::string text;
    while (text.size() < 8 * 1024 * 1024 - 100) text += "a line of text with some words in it\n";
    write_text(file, text);
  }
  tools::files::ReadTool tool(file.parent_path());
  bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(
            tool.execute({{"file_path", "big.txt"}, {"offset", 100000}, {"limit", 200}}, {}));
      },
      [&] {
        std::ifstream in(file, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t n = 0;
        // Each pass searches from p to the end of the text, and ++p steps over the line feed just
        // found. After a line feed in the last byte the remaining length is 0, memchr returns null
        // and the loop ends.
        for (const char* p = all.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', all.data() + all.size() - p)));
             ++p) {
          ++n;
        }
        benchmark::DoNotOptimize(n);
      });
}
BENCHMARK(BM_ReadSliceVsMemchr)->Unit(benchmark::kMillisecond);

void BM_EditVsSed(benchmark::State& state) {
  const fs::path dir = scratch() / "edit";
  std::string text;
  while (text.size() < 50 * 1024 * 1024) text += "plain filler line number something\n";
  // The marker stands once, on the last line, so a search from the start passes the 50 MiB of
  // filler first.
  text += "UNIQUE_MARKER_A\n";
  // Each side gets its own copy: the tool edits a.txt and sed edits b.txt, so neither sees the
  // other's change.
  write_text(dir / "a.txt", text);
  write_text(dir / "b.txt", text);
  tools::files::EditTool tool(dir);
  // Says which marker the files hold now. The first edit turns A into B, the next B into A, so
  // there is always something to replace. Both sides must run once between flips; otherwise one
  // would look for a marker its file no longer has.
  bool forward = true;
  bench::compare(
      state,
      [&] {
        const char* from = forward ? "UNIQUE_MARKER_A" : "UNIQUE_MARKER_B";
        const char* to = forward ? "UNIQUE_MARKER_B" : "UNIQUE_MARKER_A";
        benchmark::DoNotOptimize(
            tool.execute({{"file_path", "a.txt"}, {"old_string", from}, {"new_string", to}}, {}));
      },
      [&] {
        const std::string from = forward ? "UNIQUE_MARKER_A" : "UNIQUE_MARKER_B";
        const std::string to = forward ? "UNIQUE_MARKER_B" : "UNIQUE_MARKER_A";
        run_shell("sed -i 's/" + from + "/" + to + "/' '" + (dir / "b.txt").string() + "'");
      },
      [&] { forward = !forward; });
}
BENCHMARK(BM_EditVsSed)->Unit(benchmark::kMillisecond);

void BM_LsVsLs(benchmark::State& state) {
  const fs::path dir = scratch() / "ls";
  if (!fs::exists(dir)) {
    fs::create_directories(dir);
    for (int i = 0; i < 100000; ++i) {
      const int fd =
          ::open((dir / ("entry-" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
      // Only the name is needed, so the file stays empty. Closing at once keeps 100,000 files from
      // using up the descriptors.
      if (fd >= 0) ::close(fd);
    }
  }
  tools::files::LsTool tool(dir);
  bench::compare(
      state,
      [&] {
        // The limit equals the number of entries made above.
        benchmark::DoNotOptimize(tool.execute({{"limit", 100000}}, {}));
      },
      [&] { run_shell("LC_ALL=C ls -a '" + dir.string() + "' > /dev/null"); });
}
BENCHMARK(BM_LsVsLs)->Unit(benchmark::kMillisecond);

void BM_GlobVsFind(benchmark::State& state) {
  const fs::path dir = scratch() / "glob";
  if (!fs::exists(dir)) {
    // 400 folders of 500 files make 200,000. Only file 7 of folder d7 gets the rare name, so there
    // is a single match.
    for (int d = 0; d < 400; ++d) {
      const fs::path sub = dir / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int i = 0; i < 500; ++i) {
        const std::string name =
            (d == 7 && i == 7) ? "rare.target" : "f" + std::to_string(i) + ".txt";
        const int fd = ::open((sub / name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  tools::files::GlobTool tool(dir);
  bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(tool.execute({{"pattern", "**/rare.target"}}, {}));
      },
      [&] { run_shell("find '" + dir.string() + "' -name rare.target > /dev/null"); });
}
BENCHMARK(BM_GlobVsFind)->Unit(benchmark::kMillisecond);

void BM_GrepVsRg(benchmark::State& state) {
  tools::files::GrepTool tool("/usr/include", std::nullopt);
  // The bare command takes its arguments from the tools' own builder, so a change to the flags
  // there reaches this side too.
  const auto args = tools::files::build_rg_args("EXIT_FAILURE", ".", std::nullopt, false);
  // Changing folder first makes the "." among the arguments mean /usr/include, where the tool is
  // rooted.
  std::string command = "cd /usr/include && rg";
  // Single quotes keep the shell from expanding or splitting an argument; this holds for arguments
  // without a single quote of their own.
  for (const auto& a : args) command += " '" + a + "'";
  command += " > /dev/null";
  bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(tool.execute({{"pattern", "EXIT_FAILURE"}}, {}));
      },
      [&] { run_shell(command); });
}
BENCHMARK(BM_GrepVsRg)->Unit(benchmark::kMillisecond);

}  // namespace file_tools_bench

BENCHMARK_MAIN();
