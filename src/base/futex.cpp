#include "base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessaron::base {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  return ::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), op, value, nullptr,
                   nullptr, 0);
}

}  // namespace

void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  (void)futex(word, FUTEX_WAIT_PRIVATE, expected);
}

void futex_wake(const std::atomic<std::uint32_t>& word, int count) {
  (void)futex(word, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(count));
}

}  // namespace tessaron::base
