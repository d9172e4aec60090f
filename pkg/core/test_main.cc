// The main of every test binary: runs the tests, then stops the runtime's background work before
// static objects are destroyed, so that a task a test left behind cannot run against them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "pkg/core/shutdown.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::packaged_task<void()> shutdown(vt::core::ShutdownProcessRuntime);
  std::future<void> done = shutdown.get_future();
  std::thread t(std::move(shutdown));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // A task that blocks its thread forever: a fault of its own, reported rather than waited on.
    std::fprintf(stderr, "the runtime did not shut down within 60 s after the tests\n");
    std::fflush(stderr);
    ::_exit(1);
  }
  t.join();
  return rc;
}
