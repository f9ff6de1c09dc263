// A console reporter that keeps the CPU time of every repetition and, after
// the run, prints the ratio of each listed benchmark to its baseline from the
// same run: best against best and median against median of the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvbench {

class CpuRatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string run, baseline, note;  // note: printed after the figures (a target)
  };
  CpuRatioReporter(std::string title, std::vector<Ratio> ratios)
      : title_(std::move(title)), ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.run_name.str()].push_back(r.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%s: CPU time ratios, best and median of the repetitions\n", title_.c_str());
    for (const Ratio& r : ratios_) {
      auto a = times_.find(r.run), b = times_.find(r.baseline);
      if (a == times_.end() || b == times_.end()) continue;
      std::printf("ratio %-44s / %-24s best %5.2f  median %5.2f  %s\n", r.run.c_str(), r.baseline.c_str(),
                  Best(a->second) / Best(b->second), Median(a->second) / Median(b->second), r.note.c_str());
    }
  }

 private:
  static double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }

  std::string title_;
  std::vector<Ratio> ratios_;
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace kvbench
