// Polling for a condition that another process or thread makes true, with a
// limit far beyond any delivery time so a test fails instead of hanging.
//
//   EXPECT_TRUE(testsupport::eventually([&] { return pageAnswers(); }));
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `f` until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace testsupport
