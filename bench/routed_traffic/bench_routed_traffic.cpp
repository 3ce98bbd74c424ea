// The routed-traffic sample runs on the UI thread for every rate update of the
// core (about once a second): decode the connections answer, read it into a
// snapshot and compare it with the previous one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/goal_line.h"
#include "features/traffic/models/traffic_history.h"

namespace {

using zelk::WallTime;

// A connections answer as the core writes it, with `count` connections whose
// counters grew by `step` since the previous answer.
std::string answer(int count, std::int64_t step) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    const char* outbound = i % 3 == 0 ? "DIRECT" : (i % 17 == 0 ? "REJECT" : "HK 01");
    list.push_back({{"id", "5f0c2a1e-7b3d-4c9a-9e1f-" + std::to_string(100000000000 + i)},
                    {"metadata",
                     {{"network", "tcp"},
                      {"type", "HTTP"},
                      {"sourceIP", "127.0.0.1"},
                      {"sourcePort", std::to_string(50000 + i % 10000)},
                      {"destinationIP", "203.0.113." + std::to_string(i % 250)},
                      {"destinationPort", "443"},
                      {"host", "host" + std::to_string(i) + ".example.org"},
                      {"process", "C:\\Program Files\\App\\app.exe"},
                      {"processPath", "C:\\Program Files\\App\\app.exe"}}},
                    {"upload", 1000 + i * 10 + step},
                    {"download", 50000 + i * 100 + step * 4},
                    {"start", "2026-12-14T19:52:51.123456789+08:00"},
                    {"chains", i % 3 == 0 ? nlohmann::ordered_json::array({outbound})
                                          : nlohmann::ordered_json::array({outbound, "Proxy"})},
                    {"rule", "Match"},
                    {"rulePayload", ""}});
  }
  return nlohmann::ordered_json{{"downloadTotal", 123456789}, {"uploadTotal", 98765}, {"connections", list}}
      .dump();
}

struct Figures {
  double bestMs = 1e9;
  double meanMs = 0;
  double bestCpuMs = 1e9;
};

Figures measure(int count) {
  const int kRuns = zelk::bench::sized(20, 2);
  const std::string first = answer(count, 0);
  const std::string second = answer(count, 4096);
  zelk::RoutedTrafficSampler sampler;
  WallTime at{std::chrono::seconds(1'800'000'000)};
  sampler.sample(zelk::ConnectionsSnapshot::fromJson(nlohmann::ordered_json::parse(first), at), at);
  Figures f;
  double total = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string& text = run % 2 == 0 ? second : first;
    at += std::chrono::seconds(1);
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    const nlohmann::ordered_json decoded = nlohmann::ordered_json::parse(text);
    const zelk::ConnectionsSnapshot snapshot = zelk::ConnectionsSnapshot::fromJson(decoded, at);
    const zelk::RoutedTrafficRate rate = sampler.sample(snapshot, at);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    f.bestCpuMs =
        std::min(f.bestCpuMs, 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
    f.bestMs = std::min(f.bestMs, ms);
    total += ms;
    if (rate.direct < 0) std::printf("impossible\n");
  }
  f.meanMs = total / kRuns;
  return f;
}

}  // namespace

int main() {
  Figures goal;
  for (int count : {1000, 5000}) {
    const Figures f = measure(count);
    std::printf("%d connections: best %.2f ms, mean %.2f ms, best processor time %.2f ms per sample\n", count,
                f.bestMs, f.meanMs, f.bestCpuMs);
    if (count == 1000) goal = f;
  }
  std::printf("goal routed-traffic sample of 1,000 connections: %.2f ms (goal < 10) %s\n", goal.bestCpuMs,
              zelk::bench::verdict(goal.bestCpuMs < 10));
  return 0;
}
