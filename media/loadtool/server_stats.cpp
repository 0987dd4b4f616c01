/*
 * Samples a process's CPU time, memory and thread count from procfs, and loads latency histograms
 * from a JSON file; since subtracts an earlier histogram so quantiles can be read off the
 * difference.
 */
#include "server_stats.hpp"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrel::media::load {
namespace {

// Returns the number after the first line that starts with key, or 0 when the file or key is
// missing; it also reads counts such as Threads:.
std::uint64_t field_kib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

std::optional<ProcessSample> sample_process(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name may hold spaces; fields are counted after its ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 for the field after ')', so 14 and 15 are utime and stime, both in clock
  // ticks.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  ProcessSample sample;
  // For example 250 user and 50 system ticks at 100 ticks per second give 3.0 seconds.
  sample.cpu_seconds =
      static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  sample.rss_kib = field_kib(dir + "/status", "VmRSS:");
  sample.threads = field_kib(dir + "/status", "Threads:");
  sample.pss_kib = field_kib(dir + "/smaps_rollup", "Pss:");
  return sample;
}

LatencyHistogram LatencyHistogram::since(const LatencyHistogram& before) const {
  LatencyHistogram delta;
  delta.bucket_us = bucket_us;
  // min keeps the difference at zero instead of wrapping when the earlier value is larger.
  delta.unmatched = unmatched - std::min(unmatched, before.unmatched);
  for (const auto& [bucket, count] : counts) {
    const auto it = before.counts.find(bucket);
    const std::uint64_t earlier = it == before.counts.end() ? 0 : it->second;
    if (count > earlier) delta.counts[bucket] = count - earlier;
  }
  return delta;
}

std::uint64_t LatencyHistogram::total() const {
  std::uint64_t sum = 0;
  for (const auto& [bucket, count] : counts) sum += count;
  return sum;
}

double LatencyHistogram::percentile_us(double q) const {
  const std::uint64_t all = total();
  if (all == 0) return 0;
  // rank is zero-based: with counts {0: 5, 2: 5}, bucket_us 100 and q 0.9, rank is 8; the first
  // bucket reaches 5, the second 10, so the result is 300.
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(all - 1));
  std::uint64_t seen = 0;
  for (const auto& [bucket, count] : counts) {
    seen += count;
    if (seen > rank) return static_cast<double>((bucket + 1) * bucket_us);
  }
  // Reached only when rank is at least the total, as for q above 1.
  return static_cast<double>((counts.rbegin()->first + 1) * bucket_us);
}

std::optional<LatencyHistogram> read_latency(const std::string& path) {
  std::ifstream in(path);
  // Parsing without exceptions: a missing file or bad JSON gives a discarded value, which is not
  // an object.
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("counts")) return std::nullopt;
  LatencyHistogram histogram;
  histogram.bucket_us = json.value("bucket_us", 0);
  histogram.unmatched = json.value("unmatched", std::uint64_t{0});
  for (const auto& [bucket, count] : json["counts"].items()) {
    histogram.counts[std::stoull(bucket)] = count.get<std::uint64_t>();
  }
  return histogram;
}

}  // namespace ostrel::media::load
