// A server with 5,000 accounts on 50 listeners and a 2 MiB configuration:
// reads the inspection output, restores the record, adds and removes one
// account and exports every link, printing the median time of each step
// over five runs.
// Goal: each step under 100 ms, so no step stalls the event loop. Build with
// optimisation to measure.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/deployment_server_fixture.h"
#include "bench/goal_line.h"

#include <QCryptographicHash>

#include "core/text/base64_codec.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_remote_snapshot.h"

namespace {

using zelk::DeploymentLink;
using zelk::DeploymentProtocol;
using zelk::DeploymentServer;

const int kRuns = zelk::bench::sized(5, 1);

// Every step's figure, for the goal lines at the end.
std::vector<std::pair<const char*, double>> g_steps;

double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

// Runs `step` kRuns times and prints the median wall time and the median CPU
// time of this thread, which a busy machine inflates far less.
double timed(const char* what, const std::function<void()>& step) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int run = 0; run < kRuns; ++run) {
    const double startCpu = zelk::bench::threadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    step();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(zelk::bench::threadCpuMs() - startCpu);
  }
  const double ms = median(wall);
  std::printf("%-32s %8.1f ms (%.1f ms of CPU; first run %.1f ms)\n", what, ms, median(cpu), wall.front());
  g_steps.emplace_back(what, ms);
  return ms;
}

}  // namespace

int main() {
  DeploymentServer server = zelk::bench::readyRealityServer(QStringLiteral("bench"), QStringLiteral("bench"),
                                                            QStringLiteral("203.0.113.7"));
  server.tlsFingerprint = QString(64, QLatin1Char('a'));
  const DeploymentProtocol kinds[] = {DeploymentProtocol::vmess, DeploymentProtocol::trojan,
                                      DeploymentProtocol::ss, DeploymentProtocol::socks5,
                                      DeploymentProtocol::hysteria2};
  for (int i = 0; i < zelk::bench::sized(5000, 100); ++i) {
    DeploymentLink link;
    link.uuid = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
    link.name = QStringLiteral("account %1 · 账户").arg(i);
    link.protocol = kinds[(i % 50) % 5];
    link.port = 10000 + i % 50;
    link.username = QStringLiteral("zelk-") + link.uuid;
    server.links.push_back(link);
  }
  nlohmann::ordered_json document = zelk::buildDeploymentDocument(server);
  const std::size_t plain = document.dump().size();
  const std::size_t target = 2 * 1024 * 1024;
  if (plain < target) document["notes"] = std::string(target - plain - 10, 'x');
  const std::string config = document.dump();
  const std::string digest =
      QCryptographicHash::hash(QByteArray::fromStdString(config), QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  const std::string output = "ZELK_REMOTE_V1\nactive\n" + digest + "\n" + zelk::base64::encode(config) +
                             "\nselfsigned\n" + std::string(64, 'a') + "\n\nZELK_REMOTE_END\n";
  std::printf("document: %zu bytes, %zu accounts, %zu listeners\n", config.size(), server.links.size(),
              document["inbounds"].size());

  double worst = 0;
  zelk::DeploymentRemoteSnapshot snapshot;
  worst = std::max(worst, timed("parse inspection output",
                                [&] { snapshot = zelk::DeploymentRemoteSnapshot::parse(output); }));
  DeploymentServer restored;
  worst = std::max(worst, timed("restore record", [&] { restored = snapshot.restore(server); }));
  DeploymentLink extra = server.links.front();
  extra.uuid = QStringLiteral("ffffffff-0000-4000-8000-000000000000");
  std::string added;
  worst = std::max(worst, timed("add one account",
                                [&] { added = zelk::addDeploymentLinkToConfig(config, server, extra); }));
  worst = std::max(worst, timed("remove one account", [&] {
                     zelk::removeDeploymentLinkFromConfig(config, server, server.links[server.links.size() / 2]);
                   }));
  std::size_t characters = 0;
  worst = std::max(worst, timed("linkFor of every account", [&] {
                     characters = 0;
                     for (const DeploymentLink& link : restored.links)
                       characters += restored.linkFor(link).size();
                   }));
  std::printf("restored %zu links, %zu characters of links; slowest step %.1f ms\n", restored.links.size(),
              characters, worst);
  for (const auto& [what, ms] : g_steps) zelk::bench::goalLine(what, ms, "ms", "<", 100);
  return 0;
}
