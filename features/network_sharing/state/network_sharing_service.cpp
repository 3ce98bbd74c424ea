/*
 * Keeps the tunnels of local network sharing in step with the user's settings and the deployment
 * list. The four settings setters check their guards at once, then a coroutine changes the fields,
 * waits for the runtime or the background service, persists and asks for a pass; they do nothing
 * until load() has finished. A pass reads the background service's status in service mode, or runs
 * one serverStep per chosen server in process mode, and leaves its results in m_states,
 * m_nodeErrors and m_error for the getters. Raising m_generation outdates a running pass.
 * Coroutines hold a QPointer to the service, because it can be destroyed while they wait.
 */
#include "features/network_sharing/state/network_sharing_service.h"

#include <utility>
#include <vector>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/network_sharing/models/sharing_networks.h"

namespace zelk {

namespace {

using app::SharingChannelState;
using deployment::DeploymentStateError;

QString sharingOfflineText() {
  return AppI18n::pickCurrent(QStringLiteral("Offline · Retrying"), QStringLiteral("通道离线 · 自动重试"));
}

// A missing key or a value of another type gives false, so 1 or "true" does not count and a
// malformed reply never throws here.
bool sharingJsonTrue(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-string value gives a null QString, which compares equal to an empty one.
QString sharingJsonText(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Waits for every result, then passes the first failure on.
QCoro::Task<> sharingAwaitAll(std::vector<SharedResult<>> results) {
  std::exception_ptr first;
  for (SharedResult<>& result : results) {
    try {
      co_await result;
    } catch (...) {
      // First means first in the vector, not first in time. If results 2 and 3 of 3 fail, the loop
      // still waits for 3 and then passes on the failure of 2.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The pointer aims into server.networkShares, so it is valid only as long as that server object;
// null means this device has no entry there.
const DeploymentNetworkShare* sharingEntryFor(const DeploymentServer& server, const QString& deviceId) {
  for (const DeploymentNetworkShare& share : server.networkShares) {
    if (share.deviceId == deviceId) return &share;
  }
  return nullptr;
}

}  // namespace

// The deployments and the clock are held by reference and must outlive this object: the destructor
// still calls into m_deployments.
NetworkSharingService::NetworkSharingService(SharingDeployments& deployments,
                                             std::shared_ptr<SharingRuntime> runtime,
                                             std::shared_ptr<SharingBackgroundService> backgroundService,
                                             QString deviceName, SharingStorage storage, Clock& clock,
                                             QObject* parent)
    : app::NetworkSharingService(parent),
      m_deployments(deployments),
      m_runtime(std::move(runtime)),
      m_backgroundService(std::move(backgroundService)),
      m_clock(clock),
      m_storage(std::move(storage)),
      m_deviceName(std::move(deviceName)) {
  // The predicate is stored outside this object, so it goes through a QPointer and answers false
  // once the service is gone.
  QPointer<NetworkSharingService> self(this);
  m_deployments.setSharingPredicate([self](const QString& serverId, const QString& deviceId) {
    return self && self->canUse(serverId, deviceId);
  });
  m_deploymentListener =
      connect(&m_deployments, &SharingDeployments::changed, this, &NetworkSharingService::_deploymentChanged);
}

NetworkSharingService::~NetworkSharingService() { dispose(); }

// The changed signal is sent from here alone, which is what keeps it silent after dispose().
void NetworkSharingService::notify() {
  if (!m_disposed) emit changed();
}

// Tells a coroutine after a wait whether its results still count. A pass begun at generation 4
// turns stale when setLanAccess raises the number to 5, and from then on passCurrent(4) is false.
bool NetworkSharingService::passCurrent(std::uint64_t pass) const {
  return !m_disposed && !m_shuttingDown && m_enabled && m_generation == pass;
}

bool NetworkSharingService::inDeploymentList(const QString& id) const {
  return m_deployments.server(id).has_value();
}

void NetworkSharingService::installOpener(bool on) {
  if (!on) {
    m_deployments.setConnectionOpener({});
    return;
  }
  // The opener captures the runtime, not this object, so the shared pointer keeps it callable
  // without the service.
  std::shared_ptr<SharingRuntime> runtime = m_runtime;
  m_deployments.setConnectionOpener(
      [runtime](const DeploymentServer& server) { return runtime->control(server); });
}

// The fields are assigned before the check, so when the LAN text makes this throw, the other
// settings are already taken over. With LAN access off the text is not checked at all.
void NetworkSharingService::setSettings(const SharingSettings& settings) {
  m_enabled = settings.enabled;
  m_allowLan = settings.allowLan;
  m_lanNetworks = settings.lanNetworks;
  m_servers = settings.servers;
  if (m_allowLan) {
    try {
      // The parsed list is dropped; the call is here for its exception.
      parseSharingNetworks(m_lanNetworks);
    } catch (...) {
      // The text stays for the user to correct, but LAN access is off: once
      // the failed state is left, the record written then loads again.
      m_allowLan = false;
      throw;
    }
  }
}

QString NetworkSharingService::_serviceError() {
  return AppI18n::pickCurrent(
      QStringLiteral(
          "The background service is unavailable. Check it or turn off system service mode and retry."),
      QStringLiteral("后台服务不可用，请检查服务或关闭“作为系统服务运行”后重试"));
}

// Rethrowing is how the type behind an exception_ptr is found, so the pointer must not be null.
// Two error types bring their own user text; anything else gets a general sentence, which keeps
// technical details out of the interface.
QString NetworkSharingService::_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DeploymentStateError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return e.message();
  } catch (...) {
    return AppI18n::pickCurrent(QStringLiteral("Network sharing failed. Please retry."),
                                QStringLiteral("网络共享操作失败，请重试"));
  }
}

// The settings come before the stored state: a server not chosen reads off whatever m_states
// holds. A chosen one without an entry, as after _stopAll(), reads connecting.
SharingChannelState NetworkSharingService::stateFor(const QString& serverId) const {
  if (!m_enabled || !m_servers.contains(serverId)) return SharingChannelState::off;
  const auto it = m_states.find(serverId);
  return it == m_states.end() ? SharingChannelState::connecting : it->second;
}

std::optional<QString> NetworkSharingService::errorFor(const QString& serverId) const {
  const auto it = m_nodeErrors.find(serverId);
  if (it == m_nodeErrors.end()) return std::nullopt;
  return it->second;
}

bool NetworkSharingService::canUse(const QString& serverId, const QString& deviceId) const {
  if (m_disposed || m_loading || !m_enabled || deviceId != m_deviceId || !m_servers.contains(serverId))
    return false;
  const auto state = m_states.find(serverId);
  if (state == m_states.end() || state->second != SharingChannelState::online) return false;
  // m_tunnels is filled in process mode only, so in service mode the last status reply has to be
  // enough.
  if (m_serviceMode) return true;
  const auto tunnel = m_tunnels.find(serverId);
  // The online state dates from the last probe; asking the tunnel as well catches one that has
  // died since.
  return tunnel != m_tunnels.end() && tunnel->second->alive();
}

// Counts through canUse() because m_states can say online for a server whose tunnel has died or
// which is no longer usable for another reason.
int NetworkSharingService::onlineCount() const {
  int count = 0;
  for (const auto& [id, state] : m_states) {
    if (canUse(id, m_deviceId)) ++count;
  }
  return count;
}

// Judges the deployment data alone, not m_enabled or m_servers, so the answer can be true while
// sharing is off. The id is empty until load() has read it and must not be matched against empty
// id fields.
bool NetworkSharingService::hasUsableLocalSharingLink() const {
  if (m_deviceId.isEmpty()) return false;
  for (const DeploymentServer& server : m_deployments.servers()) {
    if (sharingEntryFor(server, m_deviceId) == nullptr) continue;
    for (const DeploymentLink& link : server.links) {
      if (link.enabled && link.egressDeviceId == m_deviceId && server.canShareLink(link)) return true;
    }
  }
  return false;
}

// "servers" carries the chosen ids, "tunnels" the connection data of those that have an entry for
// this device. With a and b chosen and an entry only on a, servers is [a, b] and tunnels holds a
// alone.
nlohmann::ordered_json NetworkSharingService::_serviceSettings() const {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const QString& id : m_servers) servers.push_back(id.toStdString());
  nlohmann::ordered_json tunnels = nlohmann::ordered_json::array();
  for (const DeploymentServer& server : m_deployments.servers()) {
    if (!m_servers.contains(server.id)) continue;
    for (const DeploymentNetworkShare& share : server.networkShares) {
      if (share.deviceId != m_deviceId) continue;
      tunnels.push_back({
          {"id", server.id.toStdString()},
          {"host", server.host.toStdString()},
          {"port", share.port},
          {"uuid", share.uuid.toStdString()},
          {"probeUuid", share.probeUuid().toStdString()},
          {"publicKey", share.publicKey.toStdString()},
          {"shortId", share.shortId.toStdString()},
          {"sni", share.sni.toStdString()},
          {"healthDomain", share.healthDomain().toStdString()},
      });
    }
  }
  return {
      {"deviceId", m_deviceId.toStdString()},
      {"enabled", m_enabled},
      {"allowLan", m_allowLan},
      {"lanNetworks", m_lanNetworks.toStdString()},
      {"servers", std::move(servers)},
      {"tunnels", std::move(tunnels)},
  };
}

// Lets the background service's settings replace those held here. The device id is compared before
// anything is changed, so a service set up for another device leaves the settings untouched.
void NetworkSharingService::_adoptServiceSettings(const nlohmann::ordered_json& reply) {
  if (sharingJsonText(reply, "deviceId") != m_deviceId) throw DeploymentStateError(_serviceError());
  setSettings(readSharingSettings(reply));
  _applyServiceStatus(reply);
}

void NetworkSharingService::_applyServiceStatus(const nlohmann::ordered_json& reply) {
  // The reply replaces the whole map: a server it does not mention loses its state and reads
  // connecting. An offline node keeps its earlier error text, an online one drops it.
  m_states.clear();
  if (const auto nodes = reply.find("nodes"); nodes != reply.end() && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (!node.is_object()) continue;
      const QString id = sharingJsonText(node, "id");
      const bool online = sharingJsonTrue(node, "online");
      m_states[id] = online ? SharingChannelState::online : SharingChannelState::offline;
      if (online) m_nodeErrors.erase(id);
    }
  }
  m_interfaceName = sharingJsonText(reply, "interface");
  m_error.reset();
}

SharedResult<> NetworkSharingService::_persist() {
  // Record and settings are built now, not when the queue reaches the job, so each queued write
  // carries the values of the moment it was asked for.
  const QString record =
      encodeSharingRecord(m_deviceId, {m_enabled, m_allowLan, m_lanNetworks, m_servers}, m_serviceMode);
  std::optional<nlohmann::ordered_json> settings;
  if (m_serviceMode) settings = _serviceSettings();
  return m_persistQueue.run(
      [background = m_backgroundService, write = m_storage.writeRecord, record, settings]() -> QCoro::Task<> {
        // The service is configured before the record is written; if it refuses, the exception
        // skips the write and the refused settings are not stored.
        if (settings) {
          SharedResult<> configured = background->configure(*settings);
          co_await configured;
        }
        SharedResult<> written = write(record);
        co_await written;
      });
}

// State and map entry are gone before the tunnel is told to stop, so canUse() already says no
// while the stop is under way. An unknown id is fine and completes at once.
SharedResult<> NetworkSharingService::_stop(const QString& id) {
  m_states.erase(id);
  const auto it = m_tunnels.find(id);
  if (it == m_tunnels.end()) return SharedResult<>::completed();
  std::shared_ptr<SharingTunnel> tunnel = std::move(it->second);
  m_tunnels.erase(it);
  return tunnel->stop();
}

// Both maps are empty when this returns; the result only stands for the stops themselves. One
// failing stop does not keep the others from being waited for.
SharedResult<> NetworkSharingService::_stopAll() {
  std::vector<SharedResult<>> stops;
  for (auto& [id, tunnel] : m_tunnels) stops.push_back(tunnel->stop());
  m_tunnels.clear();
  m_states.clear();
  return SharedResult<>::run(sharingAwaitAll(std::move(stops)));
}

// ---- load ----

SharedResult<> NetworkSharingService::load() { return SharedResult<>::run(loadTask()); }

// The order matters: the device id is needed to decode the record, and the service's reply comes
// last because an installed and configured service overrules the record.
QCoro::Task<> NetworkSharingService::loadTask() {
  QPointer<NetworkSharingService> self(this);
  std::exception_ptr failure;
  try {
    SharedResult<QString> idRead = m_storage.readOrCreateDeviceId();
    const QString id = co_await idRead;
    if (!self) co_return;
    m_deviceId = id;
    SharedResult<std::optional<QString>> recordRead = m_storage.readRecord();
    const std::optional<QString> record = co_await recordRead;
    if (!self) co_return;
    if (m_disposed) {
      m_loading = false;
      co_return;
    }
    setSettings(decodeSharingRecord(record, m_deviceId));
    SharedResult<nlohmann::ordered_json> statusRead = m_backgroundService->status();
    const nlohmann::ordered_json reply = co_await statusRead;
    if (!self) co_return;
    const auto supported = reply.find("supported");
    // Support is assumed unless the reply denies it outright: {} gives true, {"supported": false}
    // gives false.
    m_serviceSupported = !(supported != reply.end() && supported->is_boolean() && !supported->get<bool>());
    m_serviceMode = sharingJsonTrue(reply, "installed");
    if (m_serviceMode) {
      // A configured service keeps its own settings and they are adopted here; an unconfigured one
      // is given those just read from the record.
      if (sharingJsonTrue(reply, "configured")) {
        _adoptServiceSettings(reply);
      } else {
        SharedResult<> configured = m_backgroundService->configure(_serviceSettings());
        co_await configured;
        if (!self) co_return;
      }
    }
    if (m_enabled) {
      SharedResult<> enabled = m_runtime->enable(true);
      co_await enabled;
      if (!self) co_return;
      // dispose() may have run during the wait, so the runtime is switched off again after this
      // late switch-on.
      if (m_disposed) {
        m_runtime->enable(false);
      } else {
        installOpener(true);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The failed state: m_enabled false holds back passes, and m_serviceFailed makes the setters
  // refuse, except setServiceMode(), which is the way out.
  if (failure) {
    m_serviceFailed = true;
    m_serviceMode = true;
    m_enabled = false;
    installOpener(false);
    m_runtime->enable(false);  // its failure changes nothing here
    m_error = _message(failure);
  }
  // Has to come before the refresh() below, which returns at once while loading is set.
  m_loading = false;
  notify();
  if (m_disposed) co_return;
  m_refreshTimer = m_clock.createTimer();
  m_refreshTimer->start(kRefreshInterval, true, [self] {
    if (self) self->refresh();
  });
  // The first pass runs now instead of one timer interval later.
  refresh();
}

// ---- the reconcile pass ----

SharedResult<> NetworkSharingService::refresh() {
  // A failed load of the server list looks like an empty list: a pass then
  // would drop every server this computer shares through.
  if (m_disposed || m_loading || !m_enabled || m_deployments.loading() || m_deployments.loadFailed() ||
      m_refreshing) {
    return SharedResult<>::completed();
  }
  // Set before the coroutine begins and cleared at its end, so passes do not overlap. A call made
  // during a pass is dropped, not queued; the timer brings the next one.
  m_refreshing = true;
  return SharedResult<>::run(refreshTask());
}

QCoro::Task<> NetworkSharingService::refreshTask() {
  QPointer<NetworkSharingService> self(this);
  const std::uint64_t pass = m_generation;
  std::exception_ptr failure;
  try {
    // A copy, because the loop removes ids from m_servers.
    const QStringList listed = m_servers;
    for (const QString& id : listed) {
      if (inDeploymentList(id)) continue;
      m_servers.removeAll(id);
      SharedResult<> stopped = _stop(id);
      co_await stopped;
      if (!self) co_return;
    }
    if (m_servers.isEmpty()) {
      // Nothing to run: not even the network is asked for.
    } else if (m_serviceMode) {
      SharedResult<nlohmann::ordered_json> statusRead = m_backgroundService->status();
      const nlohmann::ordered_json reply = co_await statusRead;
      if (!self) co_return;
      if (passCurrent(pass)) {
        // Throwing here fails the pass as a whole, which marks all chosen servers offline.
        if (!sharingJsonTrue(reply, "installed") || sharingJsonText(reply, "deviceId") != m_deviceId) {
          throw DeploymentStateError(_serviceError());
        }
        _applyServiceStatus(reply);
      }
    } else {
      SharedResult<SharingNetwork> networkRead = m_runtime->network();
      const SharingNetwork network = co_await networkRead;
      if (!self) co_return;
      if (passCurrent(pass)) {
        // Tunnels are started for one particular network, so a new signature ends them all and the
        // steps below start them again.
        if (network.signature != m_networkSignature) {
          SharedResult<> stopped = _stopAll();
          co_await stopped;
          if (!self) co_return;
          // Stored only after the stops have succeeded; if one throws, the next pass still sees a
          // changed network.
          m_networkSignature = network.signature;
        }
        m_interfaceName = network.name;
        const QStringList allowed = m_allowLan ? parseSharingNetworks(m_lanNetworks) : QStringList();
        std::vector<SharedResult<>> steps;
        // A failure that belongs to one server is recorded under its id inside serverStep and does
        // not disturb the others; a SharingCoreRefusal comes through and fails the pass.
        for (const QString& id : m_servers)
          steps.push_back(SharedResult<>::run(serverStep(id, pass, network, allowed)));
        SharedResult<> all = SharedResult<>::run(sharingAwaitAll(std::move(steps)));
        co_await all;
        if (!self) co_return;
        m_error.reset();
      }
    }
  } catch (...) {
    // The language does not allow co_await inside a catch block, so the failure is kept and
    // handled below.
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The failure of an outdated pass is dropped, since it concerns settings that no longer hold.
  if (failure && passCurrent(pass)) {
    SharedResult<> stopped = _stopAll();
    try {
      co_await stopped;
    } catch (...) {
    }
    if (!self) co_return;
    m_error = _message(failure);
    // _stopAll() has cleared the states, and without an entry these servers would read connecting
    // instead of offline.
    for (const QString& id : m_servers) m_states[id] = SharingChannelState::offline;
  }
  m_refreshing = false;
  notify();
}

// The arguments are taken by value: the coroutine goes on after the caller's loop variable is
// gone, and a reference would dangle after the first wait.
QCoro::Task<> NetworkSharingService::serverStep(QString id, std::uint64_t pass, SharingNetwork network,
                                                QStringList allowed) {
  QPointer<NetworkSharingService> self(this);
  if (!passCurrent(pass) || !m_servers.contains(id)) co_return;
  std::exception_ptr failure;
  try {
    const std::optional<DeploymentServer> server = m_deployments.server(id);
    const DeploymentNetworkShare* entry = server ? sharingEntryFor(*server, m_deviceId) : nullptr;
    if (entry == nullptr) {
      throw DeploymentStateError(
          AppI18n::pickCurrent(QStringLiteral("The tunnel configuration changed. Reconnect this node."),
                               QStringLiteral("通道配置已变化，请重新开启节点通道")));
    }
    const DeploymentNetworkShare share = *entry;
    const auto running = m_tunnels.find(id);
    // A dead tunnel is treated like a missing one: _stop() takes it out of the map and a new one
    // is started.
    if (running == m_tunnels.end() || !running->second->alive()) {
      SharedResult<> stopped = _stop(id);
      co_await stopped;
      if (!self) co_return;
      // Must follow _stop(), which erases the state. The notification then shows connecting while
      // the start is awaited.
      m_states[id] = SharingChannelState::connecting;
      notify();
      SharedResult<std::shared_ptr<SharingTunnel>> started =
          m_runtime->start(*server, share, network, allowed);
      std::shared_ptr<SharingTunnel> tunnel = co_await started;
      // The new tunnel is not in m_tunnels yet, so no other code could stop it; it has to be ended
      // here or it would run on unnoticed.
      if (!self) {
        tunnel->stop();
        co_return;
      }
      // Both checks are needed: switching off a single node removes its id but leaves m_generation
      // as it is, so passCurrent() alone would miss it.
      if (!passCurrent(pass) || !m_servers.contains(id)) {
        tunnel->stop();
        co_return;
      }
      m_tunnels[id] = tunnel;
    }
    // The local pointer keeps the tunnel alive during the probe, even if _stop() takes it out of
    // the map meanwhile.
    std::shared_ptr<SharingTunnel> tunnel = m_tunnels[id];
    SharedResult<bool> probed = tunnel->probe();
    const bool online = co_await probed;
    if (!self) co_return;
    if (passCurrent(pass) && m_servers.contains(id)) {
      m_states[id] = online ? SharingChannelState::online : SharingChannelState::offline;
      if (online) {
        m_nodeErrors.erase(id);
      } else {
        // The tunnel keeps running and is probed again at the next pass.
        m_nodeErrors[id] = sharingOfflineText();
      }
    }
  } catch (const SharingCoreRefusal&) {
    // Not this server's fault: the pass fails as a whole and the footer says why.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure counts only if the pass is still current and the server still chosen; otherwise
  // the newer state is left alone.
  if (!self || !failure || !passCurrent(pass) || !m_servers.contains(id)) co_return;
  SharedResult<> stopped = _stop(id);
  try {
    co_await stopped;
  } catch (...) {
  }
  if (!self) co_return;
  m_states[id] = SharingChannelState::offline;
  m_nodeErrors[id] = _message(failure);
}

void NetworkSharingService::_deploymentChanged() {
  // The list is not compared while it is loading or after a failed load, when an empty list would
  // look as if all servers had been removed.
  if (m_shuttingDown || m_loading || m_deployments.loading() || m_deployments.loadFailed()) return;
  bool removed = false;
  const QStringList listed = m_servers;
  for (const QString& id : listed) {
    if (inDeploymentList(id)) continue;
    m_servers.removeAll(id);
    _stop(id);  // not awaited; a tunnel's stop ends it whatever happens
    removed = true;
  }
  // In process mode only a removal changes the record. In service mode any change is persisted,
  // because the service's configuration holds host, port and keys copied from the deployment list.
  if (removed || (m_serviceMode && !m_serviceFailed)) {
    QPointer<NetworkSharingService> self(this);
    SharedResult<> persisted = _persist();
    // Nobody awaits this write, so a failure is shown through m_error instead.
    persisted.onDone([self, persisted] {
      if (!self || !persisted.isFailed()) return;
      self->m_error = _message(persisted.error());
      self->notify();
    });
    notify();
  }
  refresh();
}

// ---- settings operations ----

SharedResult<> NetworkSharingService::setEnabled(bool enabled) {
  // A busy service ignores a switch-on but lets a switch-off through, so sharing can be ended
  // while another operation is waiting.
  if (m_loading || m_disposed || (m_busy && enabled)) return SharedResult<>::completed();
  if (m_serviceFailed)
    return SharedResult<>::failed(std::make_exception_ptr(DeploymentStateError(_serviceError())));
  if (!enabled && m_switchingOn) {
    // Switching on has not finished, so the switch still reads off; without
    // this the pending switch-on would win over the later switch-off.
    ++m_generation;
    // The waiting setEnabledTask() finds the changed number when the runtime answers, switches the
    // runtime off again and notifies.
    return SharedResult<>::completed();
  }
  if (enabled == m_enabled) return SharedResult<>::completed();
  return SharedResult<>::run(setEnabledTask(enabled));
}

QCoro::Task<> NetworkSharingService::setEnabledTask(bool enabled) {
  QPointer<NetworkSharingService> self(this);
  m_busy = true;
  m_error.reset();
  // Outdates any running pass and gives this call its own number. If it gets 8 and a switch-off
  // raises the counter to 9 during the wait, the comparison below fails and sharing stays off.
  const std::uint64_t generation = ++m_generation;
  std::exception_ptr failure;
  try {
    if (enabled) {
      m_switchingOn = true;
      SharedResult<> switched = m_runtime->enable(true);
      // The refusal is caught separately so that m_switchingOn is cleared on success and failure
      // alike before the error travels on.
      std::exception_ptr refused;
      try {
        co_await switched;
      } catch (...) {
        refused = std::current_exception();
      }
      if (!self) co_return;
      m_switchingOn = false;
      if (refused) std::rethrow_exception(refused);
      if (m_disposed || m_generation != generation) {
        // Superseded: the host is told again that sharing is off.
        m_runtime->enable(false);
        m_busy = false;
        notify();
        co_return;
      }
      // Set only once the runtime has accepted, so until then the switch reads off.
      m_enabled = true;
      installOpener(true);
    } else {
      // Switching off goes the other way round: canUse() says no and the opener is gone before the
      // first tunnel stops.
      m_enabled = false;
      installOpener(false);
      notify();
      SharedResult<> stopped = _stopAll();
      co_await stopped;
      if (!self) co_return;
      SharedResult<> switched = m_runtime->enable(false);
      co_await switched;
      if (!self) co_return;
    }
    SharedResult<> persisted = _persist();
    co_await persisted;
    if (!self) co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // A failure in either direction ends with sharing off, even if only the persisting failed. The
  // error is both shown through m_error and passed to the caller.
  if (failure) {
    m_enabled = false;
    installOpener(false);
    SharedResult<> stopped = _stopAll();
    try {
      co_await stopped;
    } catch (...) {
    }
    if (!self) co_return;
    m_runtime->enable(false);
    m_error = _message(failure);
    m_busy = false;
    notify();
    std::rethrow_exception(failure);
  }
  m_busy = false;
  notify();
  refresh();
}

SharedResult<> NetworkSharingService::setNodeEnabled(const QString& serverId, bool enabled) {
  if (m_disposed || m_loading || m_busy) return SharedResult<>::completed();
  if (m_serviceFailed)
    return SharedResult<>::failed(std::make_exception_ptr(DeploymentStateError(_serviceError())));
  // Only switching on needs sharing to be enabled; a node can be switched off at any time the
  // service is not busy or failed.
  if (enabled && !m_enabled) {
    return SharedResult<>::failed(std::make_exception_ptr(DeploymentStateError(AppI18n::pickCurrent(
        QStringLiteral("Enable local network sharing first"), QStringLiteral("请先开启共享本机网络")))));
  }
  return SharedResult<>::run(setNodeEnabledTask(serverId, enabled));
}

QCoro::Task<> NetworkSharingService::setNodeEnabledTask(QString serverId, bool enabled) {
  QPointer<NetworkSharingService> self(this);
  m_busy = true;
  m_error.reset();
  // Read but not raised: changing one node leaves a running pass valid for the other servers.
  const std::uint64_t generation = m_generation;
  notify();
  std::exception_ptr failure;
  try {
    if (enabled) {
      m_states[serverId] = SharingChannelState::connecting;
      SharedResult<DeploymentNetworkShare> prepared =
          m_deployments.prepareSharing(serverId, m_deviceId, m_deviceName, deploymentRandomUuid());
      // The returned share is not used here; serverStep looks the entry up in the deployment list
      // when it starts the tunnel.
      co_await prepared;
      if (!self) co_return;
      // Sharing may have been switched off during the wait; the server is then not added and
      // nothing is persisted.
      if (m_disposed || !m_enabled || m_generation != generation) {
        m_busy = false;
        notify();
        co_return;
      }
      // Switching on a node that is already chosen must not list it twice.
      if (!m_servers.contains(serverId)) m_servers.append(serverId);
    } else {
      m_servers.removeAll(serverId);
      m_states[serverId] = SharingChannelState::off;
      SharedResult<> stopped = _stop(serverId);
      co_await stopped;
      if (!self) co_return;
    }
    m_nodeErrors.erase(serverId);
    SharedResult<> persisted = _persist();
    co_await persisted;
    if (!self) co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    m_nodeErrors[serverId] = _message(failure);
    m_states[serverId] = SharingChannelState::offline;
    m_busy = false;
    notify();
    std::rethrow_exception(failure);
  }
  m_busy = false;
  notify();
  refresh();
}

SharedResult<> NetworkSharingService::setServiceMode(bool enabled) {
  if (m_loading || m_busy || m_disposed) return SharedResult<>::completed();
  // In the failed state even the value already set is carried out, which lets the user retry.
  if (enabled == m_serviceMode && !m_serviceFailed) return SharedResult<>::completed();
  return SharedResult<>::run(setServiceModeTask(enabled));
}

QCoro::Task<> NetworkSharingService::setServiceModeTask(bool enabled) {
  QPointer<NetworkSharingService> self(this);
  m_busy = true;
  m_error.reset();
  // A pass begun under the old mode must not write its states into the new one.
  ++m_generation;
  notify();
  std::exception_ptr failure;
  try {
    if (enabled) {
      SharedResult<> installed = m_backgroundService->install();
      co_await installed;
      if (!self) co_return;
      SharedResult<nlohmann::ordered_json> statusRead = m_backgroundService->status();
      const nlohmann::ordered_json reply = co_await statusRead;
      if (!self) co_return;
      // The mode changes only after the status confirms the installation; a throw up to here
      // leaves this process's own tunnels running.
      if (!sharingJsonTrue(reply, "installed")) throw DeploymentStateError(_serviceError());
      if (sharingJsonTrue(reply, "configured")) _adoptServiceSettings(reply);
      SharedResult<> stopped = _stopAll();
      co_await stopped;
      if (!self) co_return;
      // Set before _persist(), which looks at the mode to decide whether the service has to be
      // configured.
      m_serviceMode = true;
    } else {
      SharedResult<> removed = m_backgroundService->remove();
      co_await removed;
      if (!self) co_return;
      m_serviceMode = false;
      // Here this mainly clears the states reported by the removed service; the servers read
      // connecting until the next pass starts tunnels in this process.
      SharedResult<> stopped = _stopAll();
      co_await stopped;
      if (!self) co_return;
    }
    SharedResult<> persisted = _persist();
    co_await persisted;
    if (!self) co_return;
    // Cleared only after persisting has succeeded, so a failure before this point leaves the
    // failed state in place.
    m_serviceFailed = false;
    // m_enabled may have come from the service's adopted settings, so runtime and opener are
    // brought in line with it.
    SharedResult<> switched = m_runtime->enable(m_enabled);
    co_await switched;
    if (!self) co_return;
    installOpener(m_enabled);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    m_error = _message(failure);
    m_busy = false;
    notify();
    std::rethrow_exception(failure);
  }
  m_busy = false;
  notify();
  refresh();
}

SharedResult<> NetworkSharingService::setLanAccess(bool allow, const QString& text) {
  if (m_loading || m_busy || m_disposed) return SharedResult<>::completed();
  if (m_serviceFailed)
    return SharedResult<>::failed(std::make_exception_ptr(DeploymentStateError(_serviceError())));
  // The text is checked before any field changes, so a refused one leaves the settings as they
  // were. When access is switched off, any text is accepted and kept.
  if (allow) {
    try {
      parseSharingNetworks(text);
    } catch (...) {
      return SharedResult<>::failed(std::current_exception());
    }
  }
  m_allowLan = allow;
  m_lanNetworks = text.trimmed();
  // A pass that is just starting a tunnel with the old list finds itself outdated and stops that
  // tunnel on arrival.
  ++m_generation;
  return SharedResult<>::run(setLanAccessTask());
}

QCoro::Task<> NetworkSharingService::setLanAccessTask() {
  QPointer<NetworkSharingService> self(this);
  // Tunnels restart with the new routing at the next pass.
  SharedResult<> stopped = _stopAll();
  co_await stopped;
  if (!self) co_return;
  SharedResult<> persisted = _persist();
  std::exception_ptr failure;
  try {
    co_await persisted;
  } catch (...) {
    // Held back until after the notification and the pass, so the new routing applies in this run
    // even if it could not be saved.
    failure = std::current_exception();
  }
  if (!self) co_return;
  notify();
  refresh();
  if (failure) std::rethrow_exception(failure);
}

// ---- end of the run ----

SharedResult<> NetworkSharingService::shutdown() { return SharedResult<>::run(shutdownTask()); }

QCoro::Task<> NetworkSharingService::shutdownTask() {
  QPointer<NetworkSharingService> self(this);
  // Together with the raised generation this makes running passes and switch-ons give up at their
  // next check.
  m_shuttingDown = true;
  ++m_generation;
  const bool wasEnabled = m_enabled;
  m_enabled = false;
  installOpener(false);
  m_refreshTimer.reset();
  if (wasEnabled) notify();
  // The stored record is left as it is: sharing resumes at the next start.
  std::shared_ptr<SharingRuntime> runtime = m_runtime;
  // The destructor starts this through dispose(), so the object may be gone after the first wait;
  // from there on only the local runtime pointer is used.
  SharedResult<> stopped = _stopAll();
  co_await stopped;
  SharedResult<> switched = runtime->enable(false);
  co_await switched;
}

void NetworkSharingService::dispose() {
  if (m_disposed) return;
  // Set first, so the shutdown below notifies nobody and a second call, such as the destructor's
  // after an explicit dispose(), returns at once.
  m_disposed = true;
  disconnect(m_deploymentListener);
  m_deployments.setSharingPredicate({});
  shutdown();  // failures are of no interest once disposed
}

}  // namespace zelk
