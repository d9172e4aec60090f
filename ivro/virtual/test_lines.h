#pragma once

// Log lines kept in memory, for tests that look for what was logged.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/handler.h"

namespace vt::ivro::virtual_ {

class TestLines final : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // The first line holding the needle, or "".
  std::string Find(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return "";
  }
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vt::ivro::virtual_
