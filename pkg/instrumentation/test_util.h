#pragma once

// Helpers shared by the tests of this directory.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/instrumentation/prom/registry.h"
#include "pkg/instrumentation/prom/text_format.h"
#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"

namespace vt::instrumentation::testing {

// Keeps every line written; waits are bounded.
class CaptureWriter : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The first line that contains `needle`, or "".
  std::string First(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "";
  }
  // Waits (at most 10 s) until at least n lines contain `needle`.
  bool WaitFor(const std::string& needle, size_t n = 1) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
      return c >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A logger writing JSON lines into a capture at the given minimum level.
inline logging::StructuredLoggerPtr CaptureLogger(std::shared_ptr<CaptureWriter> w,
                                                  logging::Level min = logging::LevelDebug) {
  logging::JSONHandlerOptions o;
  o.min_level = min;
  return std::make_shared<logging::StructuredLogger>(logging::NewJSONHandler(std::move(w), o));
}

// The exposition of the families whose names start with prefix.
inline std::string ExposeOnly(const prom::Registry& reg, const std::string& prefix) {
  auto families = reg.Gather();
  std::vector<prom::MetricFamily> keep;
  for (auto& f : *families) {
    if (f.name.rfind(prefix, 0) == 0) keep.push_back(std::move(f));
  }
  return prom::WriteTextFormat(keep);
}

// The value of one sample line "name{labels} value" of an exposition, or -1 when absent.
inline double SampleValue(const std::string& text, const std::string& series) {
  size_t pos = text.find("\n" + series + " ");
  size_t start = pos == std::string::npos ? std::string::npos : pos + 1;
  if (start == std::string::npos && text.rfind(series + " ", 0) == 0) start = 0;
  if (start == std::string::npos) return -1;
  return std::stod(text.substr(start + series.size() + 1));
}

}  // namespace vt::instrumentation::testing
