#pragma once

#include <functional>
#include <utility>

namespace vt::core {

// Undoes a registration (a callback, a subscription) when destroyed or reset. Move-only.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
  Registration(Registration&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }

  void Reset() {
    if (auto f = std::exchange(undo_, nullptr)) f();
  }
  // Keeps the registration for good.
  void Release() { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

}  // namespace vt::core
