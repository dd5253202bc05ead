#pragma once

// Side-by-side timing for benchmarks that report a ratio: both sides run in
// every iteration, alternately, timed on this thread's CPU clock, so a busy
// machine slows both alike.

#include <benchmark/benchmark.h>
#include <time.h>

namespace tessaron::bench {

inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `a` then `b` each iteration; reports a_ms, b_ms and ratio = a / b.
template <class A, class B>
void compare(benchmark::State& state, A a, B b) {
  double ta = 0;
  double tb = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    a();
    const double t1 = thread_seconds();
    b();
    const double t2 = thread_seconds();
    ta += t1 - t0;
    tb += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["a_ms"] = ta / n * 1e3;
  state.counters["b_ms"] = tb / n * 1e3;
  state.counters["ratio"] = ta / tb;
}

}  // namespace tessaron::bench
