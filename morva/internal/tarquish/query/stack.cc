/*
 * Measures the calling thread's stack once, keeps the bounds per thread, and compares them with
 * the address of the current frame. The arithmetic takes a stack that grows downward, so the
 * distance from the low end to the frame is what is left. MappingThread runs a function on a
 * pthread that uses the object itself, so the destructor joins before the members go away.
 */
#include "morva/internal/tarquish/query/stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

namespace {

struct StackBounds {
  uintptr_t low = 0;
  size_t size = 0;
  size_t reserve = 0;
};

StackBounds MeasureBounds() {
  StackBounds b;
  pthread_attr_t attr;
  // On failure size stays 0, the mark for unknown bounds that both callers test.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    b.low = reinterpret_cast<uintptr_t>(addr);
    b.size = size;
    // A 64 MiB stack reserves 16 MiB; a 512 KiB stack reserves 256 KiB, since its quarter is only
    // 128 KiB.
    b.reserve = std::max<size_t>(size_t{256} << 10, size / 4);
  }
  pthread_attr_destroy(&attr);
  return b;
}

const StackBounds& Bounds() {
  thread_local const StackBounds bounds = MeasureBounds();
  return bounds;
}

}  // namespace

size_t NativeStackLeft() {
  const StackBounds& b = Bounds();
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Unknown bounds give 0 here, though CheckNativeStack lets them pass.
  if (b.size == 0 || here < b.low) return 0;
  return here - b.low;
}

vt::core::Error CheckNativeStack() {
  const StackBounds& b = Bounds();
  if (b.size == 0) return {};  // bounds unknown: nothing to measure against
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here >= b.low && here - b.low >= b.reserve) return {};
  return vt::core::Error::WithPayload(
      vt::core::Sprintf("evaluation nested too deeply for the %v byte stack of this thread, this "
                        "could be due to unbounded recursion",
                        b.size),
      std::make_shared<NativeStackExhausted>());
}

vt::core::Result<std::unique_ptr<MappingThread>> MappingThread::Start(std::function<void()> fn,
                                                                      size_t stack_bytes) {
  std::unique_ptr<MappingThread> t(new MappingThread(std::move(fn)));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t id;
  if (rc == 0) rc = pthread_create(&id, &attr, &MappingThread::Run, t.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return vt::core::Errorf("cannot start a mapping thread with a %v byte stack: %v", stack_bytes,
                            std::strerror(rc));
  }
  // The new thread may already be running; Run reads only fn_, so these two writes do not race
  // with it.
  t->thread_ = static_cast<unsigned long>(id);
  t->joinable_ = true;
  return t;
}

MappingThread::~MappingThread() { Join(); }

void MappingThread::Join() {
  // Makes a second call, such as the destructor's after an explicit Join, a no-op; joining a
  // pthread twice is undefined.
  if (!joinable_) return;
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
  joinable_ = false;
}

void* MappingThread::Run(void* arg) {
  static_cast<MappingThread*>(arg)->fn_();
  return nullptr;
}

}  // namespace morva::tarquish::query
