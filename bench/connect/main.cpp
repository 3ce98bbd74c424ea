// Bench: connect, reconnect and disconnect through the connection controller,
// the real supervisor and our own core program, with one node and with a
// group of 1,000 freshly tested nodes (the preflight then tests nothing).
// Goal: each step under 1 s.
//   bench_connect
#include <string>
#include <utility>
#include <vector>

#include <chrono>
#include <cstdio>
#include "bench/goal_line.h"

#include <QCoreApplication>

#include "bench/scratch_folder.h"
#include "features/connect/state/bridge_connection_core.h"
#include "tests/features/connect/support/controller_rig.h"
#include "tests/support/free_port.h"
#include "tests/tools/core/test_peers.h"

namespace {

using namespace zelk;
using Steady = std::chrono::steady_clock;

double millisSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Every step's figure, for the goal lines at the end; a failed step misses
// and fails the run.
std::vector<std::pair<std::string, double>> g_figures;
bool g_failed = false;

bool timed(test::ControllerRig& rig, const char* scenario, const char* step, const SharedResult<>& result) {
  const auto start = Steady::now();
  const QString error = rig.outcome(result);
  const double ms = millisSince(start);
  std::printf("%-28s %-10s %8.1f ms %s\n", scenario, step, ms,
              error.isEmpty() ? "" : qPrintable(QStringLiteral("FAILED: ") + error));
  g_figures.emplace_back(std::string(step) + ", " + scenario, error.isEmpty() ? ms : 1e9);
  g_failed = g_failed || !error.isEmpty();
  return error.isEmpty();
}

void run(const char* scenario, int members, quint16 upstreamPort, const QString& probeUrl) {
  bench::ScratchFolder data;
  test::ControllerRig rig;
  const int apiPort = test::freePort();
  const int mixedPort = test::freePort();
  test::settle(rig.box->put("mihomo_api_port", apiPort));
  test::settle(rig.box->put("mihomo_mixed_port", mixedPort));
  rig.controllerSecret = QStringLiteral("bench-secret");
  MihomoControllerApi api(apiPort, rig.controllerSecret);
  MihomoBridge::Dependencies deps;
  deps.api = &api;
  deps.killSwitch = [] { return false; };
  deps.log = [](LogLevel, const QString&, const QString&) {};
  deps.disableSystemProxy = []() -> QCoro::Task<> { co_return; };
  deps.runtime.dataFolder = data.filePath(QStringLiteral("mihomo"));
  deps.runtime.shippedDataRoots = {data.filePath(QStringLiteral("none"))};
  deps.probeUrl = [probeUrl] { return probeUrl; };
  MihomoBridge bridge(std::move(deps));
  BridgeConnectionCore core(bridge);
  rig.realCore = &core;
  rig.controllerClock = &Clock::system();

  const WallTime now = Clock::system().now();
  std::vector<Node> nodes;
  NodeGroup group;
  group.id = 1;
  group.name = QStringLiteral("bench");
  group.healthCheckUrl = probeUrl;
  for (int i = 1; i <= members; ++i) {
    Node node = test::makeNode(i, 40 + i % 200);
    node.server = QStringLiteral("127.0.0.1");
    node.port = upstreamPort;
    node.link = QStringLiteral("socks5://127.0.0.1:%1#m%2").arg(upstreamPort).arg(i);
    node.connectionTestedAt = now - std::chrono::minutes(1);
    node.connectionTestUrl = probeUrl;
    node.status = NodeStatus::active;
    nodes.push_back(node);
    group.nodeIds.push_back(i);
  }
  rig.nodes.setNodes(nodes);
  if (members == 1) {
    rig.nodes.nodeId.set(1);
  } else {
    rig.nodes.groupList = std::vector<NodeGroup>{group};
    rig.nodes.groupId.set(1);
  }
  auto& controller = rig.make();
  if (timed(rig, scenario, "connect", controller.connect()) &&
      timed(rig, scenario, "reconnect", controller.reconnect())) {
    timed(rig, scenario, "disconnect", controller.disconnect());
  }
  SharedResult<> disposing = SharedResult<>::run(bridge.dispose());
  test::settle(disposing);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  bench::ScratchFolder sandbox;
  qputenv("ZELK_TEST_SANDBOX", sandbox.path().toUtf8());
  qputenv("TARNO_MIHOMO_PATH", QByteArray(ZELK_BIN_DIR "/mihomo"));
  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);
  test::HttpTestServer origin;
  const QString probeUrl = QStringLiteral("http://127.0.0.1:%1/204").arg(origin.listenPort());
  run("one node", 1, upstream.listenPort(), probeUrl);
  if (bench::shortRun()) {
    run("group of 20 fresh nodes", 20, upstream.listenPort(), probeUrl);
  } else {
    run("group of 1,000 fresh nodes", 1000, upstream.listenPort(), probeUrl);
  }
  for (const auto& [what, ms] : g_figures) zelk::bench::goalLine(what.c_str(), ms, "ms", "<", 1000);
  return g_failed ? 1 : 0;
}
