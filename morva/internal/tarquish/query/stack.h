#pragma once

// A guard on the native stack. Evaluation recurses once per nested node and per entered
// mapping; a mapping that applies itself without end must end in an error, never in a crash, on
// whatever thread runs it. Nodes that nest evaluation without a bound of their own (entering a
// mapping) check the stack left to the calling thread first.

#include <cstddef>
#include <functional>
#include <memory>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::tarquish::query {

// The stack size of the threads that run mappings. 5000 nested mapping entries took 12.5 MB in
// the sanitizer build (2.5 KB per entry, against 0.9 KB in a release build); 64 MiB leaves them
// room four times over beside the quarter that CheckNativeStack keeps free.
inline constexpr size_t kMappingThreadStackBytes = size_t{64} << 20;

// Fails with a NativeStackExhausted error when less than a quarter of the calling thread's stack
// (at least 256 KiB) is left.
vt::core::Error CheckNativeStack();

// The stack bytes left to the calling thread, measured at the caller's frame.
size_t NativeStackLeft();

// The payload of CheckNativeStack's error.
class NativeStackExhausted : public vt::core::ErrorPayload {};

// A thread with a stack of kMappingThreadStackBytes (or the size given). Joins on destruction.
class MappingThread {
 public:
  // Starts fn on a new thread; the error names the reason a thread could not be made.
  static vt::core::Result<std::unique_ptr<MappingThread>> Start(
      std::function<void()> fn, size_t stack_bytes = kMappingThreadStackBytes);
  ~MappingThread();
  MappingThread(const MappingThread&) = delete;
  MappingThread& operator=(const MappingThread&) = delete;
  void Join();

 private:
  explicit MappingThread(std::function<void()> fn) : fn_(std::move(fn)) {}
  static void* Run(void* arg);
  std::function<void()> fn_;
  unsigned long thread_ = 0;  // pthread_t
  bool joinable_ = false;
};

}  // namespace morva::tarquish::query
