// Builds the core configuration document for 10,000 nodes (most of them named
// alike, so that a naming pass that starts over for every duplicate shows as
// quadratic time) and 200 groups, and prints the time per build.
// Goal: under 100 ms per build, so that a reconnect never waits on it. Build
// with optimisation to measure.
#include "bench/goal_line.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "features/connect/services/core_config/yaml_builder.h"

using namespace zelk;

namespace {

const char* kLinks[] = {
    "trojan://password@trojan{i}.example.com:443?type=grpc&serviceName=svc&sni=t.example.com",
    "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.{o}:8388",
    "socks5://user:pass@198.51.100.{o}:1080",
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@cdn{i}.example.com:443?security=tls&type=ws&path=%2Fws"
    "&host=cdn.example.com&encryption=none&fp=chrome",
};

YamlBuildInputs inputs() {
  const int kNodes = zelk::bench::sized(10000, 200);
  const int kGroups = zelk::bench::sized(200, 10);
  YamlBuildInputs in;
  in.controllerPort = 9090;
  in.mixedPort = 7890;
  in.sourceGeoPort = 7891;
  in.sourceGeoPassword = QStringLiteral("bench-password");
  in.sourceGeoOrigin = QUrl(QStringLiteral("https://geo.example"));
  in.speedTestPort = 7892;
  in.tunEnabled = true;
  in.controllerSecret = QStringLiteral("secret");
  for (int i = 0; i < kNodes; ++i) {
    Node node;
    node.id = i + 1;
    // Nine in ten share one name; the rest are spread over a few others.
    node.name = i % 10 ? QStringLiteral("香港 HK") : QStringLiteral("US %1").arg(i % 7);
    node.link = QString::fromLatin1(kLinks[i % 4])
                    .replace(QStringLiteral("{i}"), QString::number(i))
                    .replace(QStringLiteral("{o}"), QString::number(i % 250 + 1));
    in.nodes.push_back(node);
  }
  for (int g = 0; g < kGroups; ++g) {
    NodeGroup group;
    group.id = g + 1;
    group.name = g % 2 ? QStringLiteral("Group") : QStringLiteral("香港 HK");
    group.strategy = static_cast<NodeGroupStrategy>(g % 3);
    group.healthCheckUrl = QStringLiteral("https://cp.cloudflare.com/generate_204");
    for (int m = 0; m < 50; ++m) group.nodeIds.push_back((g * 50 + m) % kNodes + 1);
    in.nodeGroups.push_back(group);
  }
  in.selectedNodeGroup = in.nodeGroups[7];
  in.frontProxyNodeId = 3;
  std::vector<Rule> rules;
  rules.emplace_back(RuleType::geosite, QStringLiteral("private"), RuleAction::direct);
  rules.emplace_back(RuleType::geosite, QStringLiteral("cn"), RuleAction::direct, std::nullopt,
                     RuleDnsMode::china);
  rules.emplace_back(RuleType::domain, QStringLiteral("a.com,b.com"), RuleAction::proxy, std::nullopt,
                     RuleDnsMode::foreign, RuleNetwork::tcp, QStringLiteral("80,443"));
  rules.emplace_back(RuleType::match, QString(), RuleAction::proxy);
  in.policy.rules = rules;
  in.warn = [](const QString&) {};
  return in;
}

}  // namespace

int main() {
  const YamlBuildInputs in = inputs();
  const int kRuns = zelk::bench::sized(10, 2);
  double best = 1e9;
  double total = 0;
  double bestCpu = 1e9;
  std::size_t size = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Processor time too: on a busy machine the wall clock also counts waiting for a core.
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    const std::string text = YamlBuilder::build(in);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bestCpu = std::min(bestCpu, 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC);
    size = static_cast<std::size_t>(text.size());
    best = std::min(best, ms);
    total += ms;
  }
  std::printf("core configuration: %zu nodes, %zu groups, %zu bytes\n", in.nodes.size(), in.nodeGroups.size(),
              size);
  // Where the time goes: the document itself and its JSON text.
  const auto t0 = std::chrono::steady_clock::now();
  const nlohmann::ordered_json doc = YamlBuilder::document(in);
  const auto t1 = std::chrono::steady_clock::now();
  const std::string utf8 = YamlBuilder::encode(doc);
  const auto t2 = std::chrono::steady_clock::now();
  const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("parts: document %.1f ms, encoding %.1f ms (%zu bytes)\n", ms(t0, t1), ms(t1, t2), utf8.size());
  std::printf(
      "build: best %.1f ms, mean %.1f ms over %d runs, best processor time %.1f ms (goal: under 100 ms)\n",
      best, total / kRuns, kRuns, bestCpu);
  zelk::bench::goalLine("document build (best)", best, "ms", "<", 100);
  return 0;
}
