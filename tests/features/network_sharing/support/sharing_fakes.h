#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>
#include <QStringList>

#include "features/deployment/models/deployment_errors.h"
#include "features/network_sharing/services/sharing_background_service.h"
#include "features/network_sharing/services/sharing_deployments.h"
#include "features/network_sharing/services/sharing_runtime.h"

namespace zelk::sharingtest {

// The error keeps its own type (a base reference would slice it).
template <typename T, typename Error>
SharedResult<T> failedWith(const Error& error) {
  // make_exception_ptr copies by static type, which is why Error is deduced here: a handler for
  // DeploymentStateError or SharingCoreRefusal still matches after the rethrow.
  return SharedResult<T>::failed(std::make_exception_ptr(error));
}

// A server with this device's sharing entry.
inline DeploymentServer sharedServer(const QString& id, const QString& deviceId = QStringLiteral("dev-1")) {
  DeploymentServer server;
  server.id = id;
  server.name = id;
  server.host = QStringLiteral("203.0.113.1");
  server.status = QStringLiteral("ready");
  DeploymentNetworkShare share;
  share.deviceId = deviceId;
  share.deviceName = QStringLiteral("desk");
  // Padding the id to twelve characters gives servers with different ids different uuids: "a" ends
  // in 00000000000a. An id longer than twelve is not cut, so the last group would grow.
  share.uuid = QStringLiteral("11111111-2222-4333-8444-") + id.rightJustified(12, QLatin1Char('0'));
  share.port = 24443;
  share.probePort = 42000;
  share.publicKey = QStringLiteral("pk");
  share.shortId = QStringLiteral("0a1b");
  share.sni = QStringLiteral("www.example.com");
  server.networkShares.push_back(share);
  return server;
}

class FakeDeployments final : public SharingDeployments {
 public:
  bool isLoading = false;
  bool failed = false;
  std::vector<DeploymentServer> list;
  SharingConnectionOpener opener;
  SharingPredicate predicate;
  std::vector<QStringList> prepared;  // server id, device id, device name, uuid
  // When set, prepareSharing answers this result (a test may hold it open).
  std::optional<SharedResult<DeploymentNetworkShare>> nextPrepare;

  bool loading() const override { return isLoading; }
  bool loadFailed() const override { return failed; }
  std::vector<DeploymentServer> servers() const override { return list; }
  std::optional<DeploymentServer> server(const QString& id) const override {
    for (const DeploymentServer& s : list) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  }
  void setConnectionOpener(SharingConnectionOpener next) override { opener = std::move(next); }
  void setSharingPredicate(SharingPredicate next) override { predicate = std::move(next); }
  SharedResult<DeploymentNetworkShare> prepareSharing(const QString& serverId, const QString& deviceId,
                                                      const QString& deviceName,
                                                      const QString& uuid) override {
    // Recorded before the answer is chosen, so a refused call shows up here too.
    prepared.push_back({serverId, deviceId, deviceName, uuid});
    // The queued answer serves one call: exchange empties the slot, and the next call falls back
    // to the list.
    if (nextPrepare) return *std::exchange(nextPrepare, std::nullopt);
    const auto found = server(serverId);
    if (!found || found->networkShares.empty()) {
      return failedWith<DeploymentNetworkShare>(
          deployment::DeploymentStateError("Deploy the node before enabling sharing"));
    }
    // The first share is returned whatever deviceId was asked for, so a test that needs a
    // particular device must put its entry first.
    return SharedResult<DeploymentNetworkShare>::completed(found->networkShares.front());
  }
  void change() { emit changed(); }
};

class FakeTunnel final : public SharingTunnel {
 public:
  QString serverId;
  bool isAlive = true;
  bool probeAnswer = true;
  int probes = 0;
  int stops = 0;
  bool alive() const override { return isAlive; }
  SharedResult<bool> probe() override {
    ++probes;
    // A stopped tunnel answers false even while probeAnswer is true.
    return SharedResult<bool>::completed(isAlive && probeAnswer);
  }
  SharedResult<> stop() override {
    // Counts calls rather than transitions: stopping twice gives 2.
    ++stops;
    isAlive = false;
    return SharedResult<>::completed();
  }
};

class FakeRuntime final : public SharingRuntime {
 public:
  std::vector<bool> enables;
  // When set, enable(true) answers this result (a test may hold it open).
  std::optional<SharedResult<>> nextEnable;
  std::optional<QString> enableFailure;
  // Reset this to make network() fail as on a device without a connection; assign another value to
  // simulate a network change.
  std::optional<SharingNetwork> physical =
      SharingNetwork{"eth0", "eth0|192.168.8.1|192.168.8.10", true, false};
  int networkCalls = 0;
  bool probeAnswer = true;
  // When set, start fails as a core that refuses its documents.
  std::optional<QString> refusal;
  std::vector<std::shared_ptr<FakeTunnel>> started;
  std::vector<QStringList> startedLan;

  SharedResult<> enable(bool on) override {
    enables.push_back(on);
    // enableFailure wins over nextEnable and stays set until the test clears it, while nextEnable
    // is used up by one call. Switching off ignores both and succeeds.
    if (on && enableFailure) return failedWith<void>(deployment::DeploymentStateError(*enableFailure));
    if (on && nextEnable) return *std::exchange(nextEnable, std::nullopt);
    return SharedResult<>::completed();
  }
  SharedResult<SharingNetwork> network() override {
    ++networkCalls;
    if (!physical) {
      return failedWith<SharingNetwork>(
          deployment::DeploymentStateError("No Ethernet or Wi-Fi connection is available"));
    }
    return SharedResult<SharingNetwork>::completed(*physical);
  }
  SharedResult<std::shared_ptr<SharingTunnel>> start(const DeploymentServer& server,
                                                     const DeploymentNetworkShare&, const SharingNetwork&,
                                                     const QStringList& lan) override {
    // A refusal returns before anything is recorded, so started holds just the tunnels that were
    // handed out.
    if (refusal) return failedWith<std::shared_ptr<SharingTunnel>>(SharingCoreRefusal(*refusal));
    auto tunnel = std::make_shared<FakeTunnel>();
    tunnel->serverId = server.id;
    // Copied at start: changing the runtime's probeAnswer later affects new tunnels, not running
    // ones.
    tunnel->probeAnswer = probeAnswer;
    started.push_back(tunnel);
    // Pushed together with started, so the same index in both lists describes one start.
    startedLan.push_back(lan);
    return SharedResult<std::shared_ptr<SharingTunnel>>::completed(tunnel);
  }
  QCoro::Task<std::shared_ptr<DeploymentConnection>> control(const DeploymentServer&) override {
    throw std::runtime_error("not used here");
    // Unreachable, but the co_return makes this function a coroutine. The exception is therefore
    // stored in the task and rethrown to whoever awaits it, instead of leaving the call itself.
    co_return std::shared_ptr<DeploymentConnection>();
  }
  // Derived from isAlive on each call, in start order, so a stopped tunnel drops out here yet
  // stays in started.
  std::vector<std::shared_ptr<FakeTunnel>> running() const {
    std::vector<std::shared_ptr<FakeTunnel>> alive;
    for (const auto& t : started) {
      if (t->isAlive) alive.push_back(t);
    }
    return alive;
  }
};

class FakeBackground final : public SharingBackgroundService {
 public:
  // status() returns this as it stands; install() and remove() do not update it, so a test that
  // expects "installed" to change must set it.
  nlohmann::ordered_json reply = {{"installed", false}};
  std::vector<QString> calls;
  std::vector<nlohmann::ordered_json> configured;
  bool failConfigure = false;
  bool failInstall = false;
  bool failRemove = false;

  SharedResult<> install() override {
    calls.push_back("install");
    if (failInstall) return failedWith<void>(deployment::DeploymentStateError("install refused"));
    return SharedResult<>::completed();
  }
  SharedResult<> remove() override {
    calls.push_back("remove");
    if (failRemove) return failedWith<void>(deployment::DeploymentStateError("remove refused"));
    return SharedResult<>::completed();
  }
  SharedResult<nlohmann::ordered_json> status() override {
    calls.push_back("status");
    return SharedResult<nlohmann::ordered_json>::completed(reply);
  }
  SharedResult<> configure(const nlohmann::ordered_json& settings) override {
    calls.push_back("configure");
    if (failConfigure) return failedWith<void>(deployment::DeploymentStateError("configure refused"));
    // Reached after the failure check: a refused configure leaves an entry in calls but none here.
    configured.push_back(settings);
    return SharedResult<>::completed();
  }
};

}  // namespace zelk::sharingtest
