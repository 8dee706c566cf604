// Runs one task on several threads released together, for tests of races.
#pragma once

#include <barrier>
#include <cstddef>
#include <thread>
#include <vector>

namespace kelvane::testing {

// Calls task(i) for each i below n, each on a thread of its own, all started at the same
// moment; the results in the order of i.
template <typename Task>
auto at_once(std::size_t n, Task task) {
  std::vector<decltype(task(std::size_t{0}))> results(n);
  std::barrier start(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = task(i);
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace kelvane::testing
