// What the load tool reads about the server process under load: CPU time and
// memory from procfs, and the server's own forwarding-latency histogram
// (written when it runs with OSTREL_MEDIA_LATENCY_FILE).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ostrel::media::load {

struct ProcessSample {
  double cpu_seconds = 0;  // user + system, all threads
  std::uint64_t rss_kib = 0;
  std::uint64_t pss_kib = 0;
  std::uint64_t threads = 0;
};
std::optional<ProcessSample> sample_process(int pid);

struct LatencyHistogram {
  std::int64_t bucket_us = 0;
  std::map<std::size_t, std::uint64_t> counts;  // bucket -> packets
  std::uint64_t unmatched = 0;

  // What was added between `before` and this one.
  LatencyHistogram since(const LatencyHistogram& before) const;
  std::uint64_t total() const;
  // Upper bound of the bucket holding the q-quantile, in microseconds.
  double percentile_us(double q) const;
};
std::optional<LatencyHistogram> read_latency(const std::string& path);

}  // namespace ostrel::media::load
