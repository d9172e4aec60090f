#pragma once
// Timing lines for the stages of one request's road, written at debug level as "stage timing"
// with the stage's name, when it began and how long it took (microseconds of the steady clock, so
// that the lines of several tasks and threads line up). Off unless the process logs debug lines
// (VELLUMTIDE_LOG_LEVEL=debug): a timer then costs one read of the level and nothing more.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/logging/attr.h"
#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"

namespace vt::logging {

class StageTimer {
 public:
  StageTimer() : on_(GetDefaultLogLevel() <= LevelDebug) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }

  bool On() const { return on_; }

  // Writes the stage that began at the timer's start or at the last Done, and starts the next.
  void Done(const core::Context& ctx, std::string_view stage) {
    if (on_) Write(ctx, stage, {});
  }
  // The same with the attributes that `attrs()` makes, called only when the timer is on.
  template <class F>
  void Done(const core::Context& ctx, std::string_view stage, F&& attrs) {
    if (on_) Write(ctx, stage, std::forward<F>(attrs)());
  }
  // The same with the attributes of `base()` (those every stage of a road names) followed by
  // those of `more()`.
  template <class B, class F>
  void Done(const core::Context& ctx, std::string_view stage, B&& base, F&& more) {
    if (!on_) return;
    std::vector<Attr> attrs = std::forward<B>(base)();
    for (Attr& a : std::forward<F>(more)()) attrs.push_back(std::move(a));
    Write(ctx, stage, std::move(attrs));
  }

 private:
  void Write(const core::Context& ctx, std::string_view stage, std::vector<Attr> attrs) {
    const auto now = std::chrono::steady_clock::now();
    auto us = [](std::chrono::steady_clock::duration d) {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    attrs.push_back(StringAttr("stage", std::string(stage)));
    attrs.push_back(Int64Attr("began_us", us(start_.time_since_epoch())));
    attrs.push_back(Int64Attr("took_us", us(now - start_)));
    NewDefaultContextLogger().LogAttrs(ctx, LevelDebug, "stage timing", std::move(attrs));
    start_ = now;
  }

  bool on_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace vt::logging
