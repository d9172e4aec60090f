#pragma once
// A console reporter that also keeps each benchmark's time, for benchmarks that end with ratios
// of two sides measured in the same run. Subclasses print their ratios in PrintRatios.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vt::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    PrintRatios();
  }

 protected:
  virtual void PrintRatios() = 0;

  // The benchmark's time: the median when the runs were repeated, else the single run; 0 when
  // it did not run or failed.
  double Time(const std::string& name) const {
    auto it = times_.find(name + "_median");
    if (it == times_.end()) it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace vt::bench
