// Listings racing deletions, edits, forks and chats' writes all end: no
// order in which the store takes its locks makes a request wait for ever.
// Bounded iterations; a hang fails by the test's time-out, nothing is timed.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session/deletion.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace lock_order_test {

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

class LockOrderTest : public ::testing::Test, protected test::RuntimeDeletionFixture {
 protected:
  // Processors run on the deleting thread; listings' reconcile passes do the
  // rest, as in the runtime.
  void SetUp() override { use_runtime_deletion(Processors::kAtOnce); }
};

TEST_F(LockOrderTest, ListingsRacingDeletesEditsForksAndChatsAllEnd) {
  constexpr int kSessions = 6;
  constexpr int kRounds = 60;
  std::filesystem::create_directories(sessions());
  // A second spelling of the root: one process's writers of one log meet
  // on two descriptors.
  const std::filesystem::path alias = dir.path() / "alias";
  std::filesystem::create_directory_symlink(sessions(), alias);
  const SessionStore store = this->store();
  const SessionStore aliased = SessionStore::open(alias, images(), services);
  auto id = [](int i) { return "s" + std::to_string(i % kSessions); };
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(store.append_all(id(i), {user("a"), user("b"), user("c")}));
  }
  std::atomic<int> listings{0};
  std::atomic<int> failed_listings{0};
  auto list = [&](const SessionStore& from) {
    auto listed = from.list();
    ++listings;
    if (!listed) {
      ++failed_listings;
      ADD_FAILURE() << listed.error().text();
    }
  };
  using Work = std::function<void(std::mt19937&, int)>;
  const std::vector<std::pair<const char*, Work>> workers = {
      {"lister", [&](std::mt19937&, int) { list(store); }},
      {"lister", [&](std::mt19937&, int) { list(aliased); }},
      {"deleter",
       [&](std::mt19937& random, int) {
         SessionDeleteIntentInput input;
         input.session_ids = {id(static_cast<int>(random()))};
         (void)store.delete_intent(input);
         // Past the grace period: the next pass collects the tombstone.
         clock.advance(std::chrono::seconds(61));
       }},
      {"editor",
       [&](std::mt19937& random, int round) {
         const std::string target = id(static_cast<int>(random()));
         if (round % 2 == 0) {
           (void)store.edit_message(target, 1, user("edited"));
         } else {
           (void)aliased.delete_message(target, 2);
         }
       }},
      {"forker",
       [&](std::mt19937& random, int round) {
         (void)store.fork(id(static_cast<int>(random())), "fork-" + std::to_string(round), 2);
       }},
      {"chat",
       [&](std::mt19937& random, int) {
         const std::string target = id(static_cast<int>(random()));
         auto binding = aliased.bind_log(target);
         if (!binding) return;
         (void)aliased.append_all_bound(target, *binding, {user("turn")});
         (void)store.append_all_bound(target, *binding, {user("turn")});
         const std::vector<MessageFingerprint> none;
         (void)store.save_compaction_bound(target, *binding, {"summary", 0, {}}, none);
       }},
      {"host",
       [&](std::mt19937& random, int) {
         (void)aliased.append_all(id(static_cast<int>(random())), {user("host")});
       }},
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(static_cast<std::mt19937::result_type>(w + 1));
      for (int round = 0; round < kRounds; ++round) workers[w].second(random, round);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(listings.load(), 2 * kRounds);
  EXPECT_EQ(failed_listings.load(), 0);
  EXPECT_EQ(log_locks_in_use(), 0u);
}

}  // namespace lock_order_test
}  // namespace tessaron::session
