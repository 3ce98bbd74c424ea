#pragma once

#include <csignal>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/fake_clock.h"
#include "core/mihomo/mihomo_bridge.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

// A host guard that records what the supervisor asks of it.
class RecordingGuard final : public TunGuardClient {
 public:
  QCoro::Task<> protectAll(QString path, QString device) override {
    calls << QStringLiteral("protectAll(%1)").arg(device);
    Q_UNUSED(path);
    co_return;
  }
  QCoro::Task<> enable(QString, QString device) override {
    calls << QStringLiteral("enable(%1)").arg(device);
    co_return;
  }
  QCoro::Task<> disable() override {
    calls << QStringLiteral("disable");
    co_return;
  }
  QCoro::Task<bool> isTunReady(QString device) override {
    tunReadyAsked << device;
    co_return tunReady;
  }
  QStringList calls;
  bool tunReady = true;
  QStringList tunReadyAsked;
};

inline bool processAlive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// A configuration our core accepts: controller, mixed port, a "Proxy" select
// group over REJECT (its first choice) and DIRECT, and rules that keep loopback direct.
inline QString coreConfig(int controllerPort, int mixedPort, const QString& secret, bool tun = false) {
  nlohmann::ordered_json c;
  c["mixed-port"] = mixedPort;
  c["allow-lan"] = false;
  c["bind-address"] = "127.0.0.1";
  c["mode"] = "rule";
  c["external-controller"] = "127.0.0.1:" + std::to_string(controllerPort);
  c["secret"] = secret.toStdString();
  if (tun) c["tun"] = {{"enable", true}, {"device", "Zelk"}};
  c["proxies"] = nlohmann::ordered_json::array();
  c["proxy-groups"] = nlohmann::ordered_json::array(
      {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"REJECT", "DIRECT"}}}});
  c["rules"] = {"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "GEOSITE,private,DIRECT",
                "MATCH,Proxy"};
  return QString::fromStdString(c.dump(2));
}

// One supervisor over our real core program in a private data folder.
class CoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("TARNO_MIHOMO_PATH", QByteArray(ZELK_TEST_CORE));
    controllerPort = freePort();
    mixedPort = freePort();
    api = std::make_unique<MihomoControllerApi>(controllerPort, secret);
  }

  void TearDown() override {
    if (bridge) {
      const auto pid = bridge->runtime().processId();
      if (bridge->runtime().isRunning()) await(bridge->stop(), 15000);
      if (pid) {
        EXPECT_FALSE(processAlive(*pid)) << "core left running";
      }
      bridge.reset();
    }
    qunsetenv("ZELK_STANDIN_FAULTS");
  }

  void makeBridge(Clock* clock = nullptr) {
    MihomoBridge::Dependencies deps;
    deps.api = api.get();
    deps.killSwitch = [this] { return killSwitch; };
    deps.log = [this](LogLevel, const QString& category, const QString& message) {
      log << category + QStringLiteral(": ") + message;
    };
    deps.disableSystemProxy = [this]() -> QCoro::Task<> {
      ++proxyDisabled;
      guard->calls << QStringLiteral("proxyOff");
      const std::optional<qint64> pid = bridge ? bridge->runtime().processId() : std::nullopt;
      coreRanAtProxyOff << (pid && processAlive(*pid));
      if (proxyOffHold) {
        const SharedResult<> hold = *std::exchange(proxyOffHold, std::nullopt);
        co_await hold;
      }
    };
    deps.tunGuard = guard;
    deps.verifySystemProxy = verifySystemProxy;
    deps.clock = clock;
    deps.runtime.dataFolder = data.filePath(QStringLiteral("mihomo"));
    deps.runtime.shippedDataRoots = {data.filePath(QStringLiteral("none"))};
    deps.probeUrl = [url = probe.origin() + QStringLiteral("/generate_204")] { return url; };
    deps.runtime.rightMissing = rightMissing;
    bridge = std::make_unique<MihomoBridge>(std::move(deps));
  }

  QString config(bool tun = false) const { return coreConfig(controllerPort, mixedPort, secret, tun); }

  QTemporaryDir data;
  // The egress probe's target: a local server that answers 204.
  LocalHttpServer probe{[](const auto&) { return LocalHttpServer::response(204, {}, {}); }};
  QString secret = QStringLiteral("test-secret");
  int controllerPort = 0;
  int mixedPort = 0;
  bool killSwitch = false;
  int proxyDisabled = 0;
  // For each disabling of the system proxy: whether a core process still ran.
  QList<bool> coreRanAtProxyOff;
  // When set, the next disabling of the system proxy waits until it completes.
  std::optional<SharedResult<>> proxyOffHold;
  // The kernel's answer on whether the started core holds the network right
  // (a reason when it does not); absent: not asked.
  std::function<QString(qint64 pid)> rightMissing;
  // Absent: the system proxy is not verified.
  std::function<QCoro::Task<>(bool repair)> verifySystemProxy;
  QStringList log;
  std::shared_ptr<RecordingGuard> guard = std::make_shared<RecordingGuard>();
  std::unique_ptr<MihomoControllerApi> api;
  std::unique_ptr<MihomoBridge> bridge;
};

}  // namespace zelk::test
