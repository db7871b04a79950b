// Small helpers of the measurement programs: command-line options and sample statistics.
#ifndef BENCH_BENCHSUPPORT_H
#define BENCH_BENCHSUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Options given as --name=value; anything else is kept as an unknown argument.
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
  }

  bool Has(const std::string& name) const {
    return std::find(args_.begin(), args_.end(), "--" + name) != args_.end() || !Find(name).empty();
  }
  std::string Text(const std::string& name, const std::string& def) const {
    const std::string value = Find(name);
    return value.empty() ? def : value;
  }
  long long Number(const std::string& name, long long def) const {
    const std::string value = Find(name);
    return value.empty() ? def : std::strtoll(value.c_str(), nullptr, 10);
  }
  double Real(const std::string& name, double def) const {
    const std::string value = Find(name);
    return value.empty() ? def : std::strtod(value.c_str(), nullptr);
  }
  // A comma-separated list of numbers, e.g. --sizes=64,1024.
  std::vector<long long> Numbers(const std::string& name, std::vector<long long> def) const {
    const std::string value = Find(name);
    if (value.empty()) return def;
    std::vector<long long> result;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      if (comma > start)
        result.push_back(std::strtoll(value.substr(start, comma - start).c_str(), nullptr, 10));
      start = comma + 1;
    }
    return result;
  }
  // A comma-separated list of words, e.g. --modes=bare,read.
  std::vector<std::string> Words(const std::string& name, std::vector<std::string> def) const {
    const std::string value = Find(name);
    if (value.empty()) return def;
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      if (comma > start) result.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
    return result;
  }

 private:
  std::string Find(const std::string& name) const {
    const std::string prefix = "--" + name + "=";
    for (const auto& arg : args_) {
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
    }
    return {};
  }

  std::vector<std::string> args_;
};

// The value below which `fraction` of the samples lie (nearest rank); 0 for no samples.
inline double Quantile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const double rank = fraction * static_cast<double>(samples.size() - 1);
  const auto index = static_cast<std::size_t>(std::lround(rank));
  return samples[std::min(index, samples.size() - 1)];
}

// The middle value, or the mean of the two middle values of an even number of samples.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const std::size_t half = samples.size() / 2;
  return samples.size() % 2 == 1 ? samples[half] : (samples[half - 1] + samples[half]) / 2;
}

inline double Smallest(const std::vector<double>& samples) {
  return samples.empty() ? 0.0 : *std::min_element(samples.begin(), samples.end());
}

inline double Largest(const std::vector<double>& samples) {
  return samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
}

}  // namespace bench

#endif  // BENCH_BENCHSUPPORT_H
