#pragma once

// Heap accounting for the memory figures of a benchmark program: the bytes
// live through operator new, their peak and the number of allocations, over
// every thread of the program (so a figure taken while a loopback server
// thread allocates counts that too). Include in exactly one file of a
// program: it replaces the global operator new and delete. Allocations made
// with malloc (libcurl's, for one) are not counted.
//
//   const std::size_t before = bench::heap::restart_peak();
//   work();
//   const std::size_t growth = bench::heap::peak.load() - before;

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tessaron::bench::heap {

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};
inline std::atomic<std::size_t> allocations{0};

// The live bytes now, from which the peak starts again.
inline std::size_t restart_peak() {
  const std::size_t now = live.load();
  peak.store(now);
  return now;
}

inline void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

inline void counted_free(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace tessaron::bench::heap

void* operator new(std::size_t n) { return tessaron::bench::heap::counted_alloc(n); }
void* operator new[](std::size_t n) { return tessaron::bench::heap::counted_alloc(n); }
void operator delete(void* p) noexcept { tessaron::bench::heap::counted_free(p); }
void operator delete[](void* p) noexcept { tessaron::bench::heap::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { tessaron::bench::heap::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tessaron::bench::heap::counted_free(p); }
