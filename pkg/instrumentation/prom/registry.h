#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/instrumentation/prom/metric.h"

namespace vt::instrumentation::prom {

// A set of collectors gathered together for exposition. Registration refuses invalid names,
// label values that are not UTF-8, a family registered with other label names, another type
// or another help text, and a second collector for the same name and label values.
class Registry {
 public:
  core::Error Register(std::shared_ptr<Collector> c);
  // Removes a registered collector; its series leave the exposition. False when it was not
  // registered.
  bool Unregister(const std::shared_ptr<Collector>& c);
  // Every family, sorted by name; the metrics of a family sorted by their label values.
  core::Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct FamilyShape {
    MetricType type;
    std::string help;
    std::vector<std::string> label_names;
  };
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, FamilyShape> shapes_;
  std::set<std::string> desc_ids_;
};

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
bool ValidUTF8(std::string_view s);

// Forms that always pass the checks above: every invalid character becomes "_" (and a leading
// digit gets a "_" in front); invalid UTF-8 sequences become U+FFFD.
std::string SanitizeMetricName(std::string_view name);
std::string SanitizeLabelName(std::string_view name);
std::string SanitizeUTF8(std::string_view s);

}  // namespace vt::instrumentation::prom
