#pragma once

// Side-by-side timing for benchmarks that report a ratio: both sides run in
// every iteration, alternately, so a busy machine slows both alike. Each side
// is timed twice:
//  - on the process CPU clock (every thread of the process: tool threads, the
//    HTTP transfer, helper threads; not child processes), and
//  - on the wall clock (what a user waits for, including sleeps and I/O).
// Each benchmark says which of the two ratios is its figure.

#include <benchmark/benchmark.h>
#include <time.h>

#include <type_traits>
#include <utility>

namespace tessaron::bench {

inline double clock_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of all threads of this process so far.
inline double process_cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

inline double wall_seconds() { return clock_seconds(CLOCK_MONOTONIC); }

struct NothingUntimed {
  void operator()() const {}
};

// Runs `a` then `b` each iteration, then `untimed` (set-up or clean-up that
// neither side should pay for). Reports per iteration a_cpu_ms, b_cpu_ms,
// cpu_ratio = a / b on the process CPU clock, and a_wall_ms, b_wall_ms,
// wall_ratio = a / b on the wall clock.
template <class A, class B, class Untimed>
void compare(benchmark::State& state, A a, B b, Untimed untimed) {
  double a_cpu = 0;
  double b_cpu = 0;
  double a_wall = 0;
  double b_wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    const double w0 = wall_seconds();
    a();
    const double c1 = process_cpu_seconds();
    const double w1 = wall_seconds();
    b();
    const double c2 = process_cpu_seconds();
    const double w2 = wall_seconds();
    a_cpu += c1 - c0;
    b_cpu += c2 - c1;
    a_wall += w1 - w0;
    b_wall += w2 - w1;
    if constexpr (!std::is_same_v<Untimed, NothingUntimed>) {
      state.PauseTiming();
      untimed();
      state.ResumeTiming();
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["a_cpu_ms"] = a_cpu / n * 1e3;
  state.counters["b_cpu_ms"] = b_cpu / n * 1e3;
  state.counters["cpu_ratio"] = a_cpu / b_cpu;
  state.counters["a_wall_ms"] = a_wall / n * 1e3;
  state.counters["b_wall_ms"] = b_wall / n * 1e3;
  state.counters["wall_ratio"] = a_wall / b_wall;
}

template <class A, class B>
void compare(benchmark::State& state, A a, B b) {
  compare(state, std::move(a), std::move(b), NothingUntimed{});
}

}  // namespace tessaron::bench
