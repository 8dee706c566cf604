// The connection pool: waiting threads are served in the order they asked, and a wait ends
// empty-handed when nothing comes free in time.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pool.h"

namespace kelvane::board {
namespace {

using namespace std::chrono_literals;

void wait_until_waiting(const Pool<int>& pool, std::size_t n) {
  while (pool.waiting() < n) std::this_thread::sleep_for(1ms);
}

TEST(BoardPool, WaitersAreServedInTheOrderTheyAsked) {
  Pool<int> pool(10s);
  pool.add(std::make_unique<int>(7));
  auto held = pool.take();
  ASSERT_NE(held, nullptr);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto item = pool.take();
      ASSERT_NE(item, nullptr);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      pool.give_back(std::move(item));
    });
    wait_until_waiting(pool, static_cast<std::size_t>(i) + 1);
  }
  // A newcomer while others wait queues behind them instead of taking the returned one.
  pool.give_back(std::move(held));
  auto again = pool.take();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, 7);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.waiting(), 0u);
}

TEST(BoardPool, AWaitEndsEmptyHandedAndLeavesTheQueue) {
  Pool<int> pool(50ms);
  EXPECT_EQ(pool.take(), nullptr);
  EXPECT_EQ(pool.waiting(), 0u);
  pool.add(std::make_unique<int>(1));
  EXPECT_NE(pool.take(), nullptr);
}

}  // namespace
}  // namespace kelvane::board
