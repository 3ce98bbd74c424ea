/*
 * Runs the proxy core from connect to disconnect and publishes its state and traffic figures. A
 * start launches the process with a configuration text, waits until its listeners, controller and
 * TUN state agree with that text, sets the guard, then begins the traffic stream and the health
 * monitor. start, stop, restart and updateConfig each take a new generation number, so older work
 * can notice after a wait that it was overtaken; m_alive tells it that the object is gone.
 * m_runningConfig holds the confirmed document. The monitor calls back into checkHealth and
 * recoverConnection, and failures it cannot repair end in configurationFailed.
 */
#include "core/mihomo/mihomo_bridge.h"

#include <QDebug>
#include <QSet>

#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/user_error_text.h"

namespace zelk {

namespace {

// Parses without exceptions: broken text, or JSON that is an array or a number, gives a null
// value, so callers test is_object() before they look anything up.
nlohmann::ordered_json decodeObject(const QString& text) {
  auto doc = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
  return doc.is_object() ? doc : nlohmann::ordered_json();
}

// The requested "tun" object of a configuration text; empty when it has none.
nlohmann::ordered_json requestedTun(const QString& config) {
  const auto doc = decodeObject(config);
  if (doc.is_object()) {
    auto it = doc.find("tun");
    if (it != doc.end() && it->is_object()) return *it;
  }
  return nlohmann::ordered_json::object();
}

// The port of the document's "external-controller" ("127.0.0.1:<port>").
std::optional<int> controllerPortOf(const QString& config) {
  const auto doc = decodeObject(config);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("external-controller");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const QString address = QString::fromStdString(it->get<std::string>());
  bool ok = false;
  const int port = address.section(QLatin1Char(':'), -1).toInt(&ok);
  if (!ok || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// 0 stands for no usable port: broken text, a missing key or a value that is no integer.
int mixedPortOf(const QString& config) {
  const auto doc = decodeObject(config);
  if (!doc.is_object()) return 0;
  auto it = doc.find("mixed-port");
  return it != doc.end() && it->is_number_integer() ? it->get<int>() : 0;
}

bool tunEnabled(const nlohmann::ordered_json& tun) {
  auto it = tun.find("enable");
  return tun.is_object() && it != tun.end() && it->is_boolean() && it->get<bool>();
}

// An absent, non-text or empty device name falls back to "Zelk", so the guard is given a definite
// adapter name even when the document leaves it out.
QString tunDevice(const nlohmann::ordered_json& tun) {
  auto it = tun.find("device");
  if (it != tun.end() && it->is_string() && !it->get<std::string>().empty()) {
    return QString::fromStdString(it->get<std::string>());
  }
  return QStringLiteral("Zelk");
}

// Compares just the keys the request contains. A request with "auto-route": true and no "device"
// matches a running TUN of whatever device name, but fails when the core reports "auto-route" as
// false or not at all.
bool tunMatches(const nlohmann::ordered_json& requested, const nlohmann::ordered_json& running) {
  if (!running.is_object()) return false;
  for (const char* key : {"device", "auto-route", "strict-route"}) {
    auto want = requested.find(key);
    if (want == requested.end()) continue;
    auto have = running.find(key);
    if (have == running.end() || *have != *want) return false;
  }
  return true;
}

// An exception_ptr cannot be asked for its type, so it is thrown again here and sorted by the
// catch clauses. It must not be null. waitUntilReady uses the answer to tell final failures from
// ones worth another attempt.
bool isStartException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const MihomoStartException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isEgress(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const ConnectionEgressException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

MihomoBridge::MihomoBridge(Dependencies deps, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_clock(m_deps.clock ? *m_deps.clock : Clock::system()) {
  if (!m_deps.tunGuard) m_deps.tunGuard = std::make_shared<NullTunGuard>();
  if (!m_deps.killSwitch) m_deps.killSwitch = [] { return false; };
  if (!m_deps.log) m_deps.log = [](LogLevel, const QString&, const QString&) {};
  m_runtime =
      std::make_unique<MihomoProcessRuntime>(m_deps.log, m_deps.watchProcess, m_clock, m_deps.runtime);
  ConnectionHealthMonitor::Callbacks callbacks;
  callbacks.check = [this]() { return checkHealth(); };
  callbacks.recover = [this](std::exception_ptr e, std::function<bool()> current) {
    return recoverConnection(std::move(e), std::move(current));
  };
  callbacks.onFailure = [this](std::exception_ptr e) {
    const QString text = errorText(e);
    const auto& now = m_state.value();
    // The monitor may report the same fault repeatedly; with status and text unchanged there is
    // nothing new to log or publish. A different text gets through, also while already recovering.
    if (now.status == MihomoStatus::recovering && now.errorMessage == text) return;
    healthNote(logFailureText(text));
    MihomoState::Changes c;
    c.status = MihomoStatus::recovering;
    c.errorMessage = text;
    c.egressFailed = isEgress(e);
    setState(now.copyWith(c));
  };
  callbacks.onHealthy = [this]() {
    // Only a recovering connection returns to connected here. A healthy report in another state,
    // such as disconnecting or error, must not overwrite it.
    if (m_state.value().status != MihomoStatus::recovering) return;
    healthNote(QStringLiteral("Connection health restored"));
    MihomoState::Changes c;
    c.status = MihomoStatus::connected;
    c.clearError = true;
    setState(m_state.value().copyWith(c));
  };
  // The true marks the call as coming from the monitor, so configurationFailed does not try to
  // stop the monitor that is waiting for it.
  callbacks.onFatal = [this](std::exception_ptr e) { return configurationFailed(std::move(e), true); };
  m_monitor = std::make_unique<ConnectionHealthMonitor>(std::move(callbacks), m_clock);
}

// The flag is cleared before the members go, so a coroutine or stream callback that holds its own
// copy of m_alive sees the end and keeps off this object.
MihomoBridge::~MihomoBridge() {
  *m_alive = false;
  m_stream.reset();
}

QString MihomoBridge::coreExecutableOrEmpty() { return m_runtime->executablePath().value_or(QString()); }

void MihomoBridge::healthNote(const QString& note) {
  m_deps.log(LogLevel::Warning, QStringLiteral("connection"), note);
  qDebug().noquote() << "[Zelk connection]" << note;
}

// Logs a line when the status or the error text changes; other changes, such as the TUN flag or
// the version, are published without one. The line is built before the set because old refers to
// the value being replaced.
void MihomoBridge::setState(MihomoState next) {
  const MihomoState& old = m_state.value();
  if (next.status != old.status || next.errorMessage != old.errorMessage) {
    QString line = mihomoStatusName(old.status) + QStringLiteral(" -> ") + mihomoStatusName(next.status);
    // The log is read by the user: known messages in the UI language.
    if (next.errorMessage) line += QStringLiteral(": ") + logFailureText(*next.errorMessage);
    const LogLevel level = next.status == MihomoStatus::error        ? LogLevel::Error
                           : next.status == MihomoStatus::recovering ? LogLevel::Warning
                                                                     : LogLevel::Info;
    m_deps.log(level, QStringLiteral("connection"), line);
  }
  m_state.set(std::move(next));
}

// Forgets the last exit test and the observed traffic, as both belong to one core and one chosen
// node. With m_verdictAt empty, the next egressVerdict that sees no traffic tests at once.
void MihomoBridge::resetEgress() {
  m_verdictAt.reset();
  m_verdictChain.reset();
  m_verdictFailed = false;
  m_activity.clear();
}

// Brings up a core for this document and returns normally once it is connected or when newer work
// overtook it, so a caller cannot take a plain return as proof of a connection. A failure that is
// still this start's own goes through configurationFailed and is then thrown to the caller.
QCoro::Task<> MihomoBridge::start(QString config) {
  const auto generation = m_generation.next();
  auto alive = m_alive;
  // False once a stop or a newer start came in, which owns the state now, or
  // once the owner destroyed this supervisor while a wait was pending.
  const auto isCurrent = [this, alive, generation]() { return *alive && m_generation.isCurrent(generation); };
  auto stoppingMonitor = m_monitor->stop();
  co_await stoppingMonitor;
  if (!isCurrent()) co_return;
  // Choices made in the previous connection do not carry over. If they stayed, checkHealth would
  // compare them with the new core's groups and recoverConnection would apply them again.
  m_selections.clear();
  resetEgress();
  MihomoState::Changes connecting;
  connecting.status = MihomoStatus::connecting;
  connecting.clearError = true;
  setState(m_state.value().copyWith(connecting));

  // Failures are stored and dealt with after the try block, since C++ does not allow co_await
  // inside a catch handler. The same pattern returns in the methods below.
  std::exception_ptr failure;
  // Set once this start owns a process, so that a superseded start can still
  // stop what it started instead of leaving a core behind.
  bool startedProcess = false;
  try {
    // The block-all guard goes up before the core is launched, so no traffic slips out while
    // connecting. The device name is empty because no TUN adapter is confirmed yet; syncTunGuard
    // repeats the call with the real name.
    if (m_deps.killSwitch()) {
      auto protectingAll = m_deps.tunGuard->protectAll(coreExecutableOrEmpty(), QString());
      co_await protectingAll;
      if (!*alive) co_return;
      m_protection = true;
    }
    if (isCurrent()) {
      // A core left from an earlier start is ended first, before the API client is pointed at the
      // new document's controller port.
      if (m_runtime->isRunning()) {
        auto stoppingRuntime = m_runtime->stop();
        co_await stoppingRuntime;
      }
    }
    if (isCurrent()) {
      // The controller's port is chosen with each document (a free one when
      // the usual port is taken); the client follows it.
      if (const std::optional<int> port = controllerPortOf(config)) m_deps.api->setPort(*port);
      auto startingConfig = m_runtime->start(config);
      co_await startingConfig;
      startedProcess = true;
    }
    std::optional<QString> version;
    if (isCurrent()) {
      // Error mark 0 goes with a process just launched: there are no lines of an earlier
      // configuration to leave out, unlike the reload in updateConfig.
      auto waitingUntilReadyConfig = waitUntilReady(config, 0, isCurrent);
      version = co_await waitingUntilReadyConfig;
    }
    if (isCurrent()) {
      auto syncingTunGuardConfig = syncTunGuard(config);
      co_await syncingTunGuardConfig;
    }
    // version is empty when waitUntilReady was overtaken. The document becomes m_runningConfig
    // only here, after readiness and the guard are both settled, so the methods that depend on it
    // do not act on a half-started core.
    if (isCurrent() && version) {
      m_runningConfig = config;
      MihomoState::Changes connected;
      connected.status = MihomoStatus::connected;
      connected.connectedSince = m_clock.now();
      connected.version = *version;
      connected.tunEnabled = tunEnabled(requestedTun(config));
      setState(m_state.value().copyWith(connected));
      startTrafficStream();
      m_monitor->start();
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Checked before the failure is handled, because an overtaken start must neither publish an
  // error nor clean up what the newer work now owns.
  if (!isCurrent()) {
    // A stop or a newer start took over: its outcome stands, not this start's
    // error. Only a process this start began and the newer work did not
    // replace is ours to end; a destroyed supervisor's runtime ended it.
    if (*alive && startedProcess && m_state.value().status != MihomoStatus::connecting && !m_runningConfig) {
      auto stoppingRuntime2 = m_runtime->stop();
      co_await stoppingRuntime2;
    }
    // The failure (the stopped core refusing the readiness request, say) is
    // the overtaking work's doing, not news for whoever asked for this start.
    if (failure && *alive)
      m_deps.log(LogLevel::Info, QStringLiteral("connection"),
                 QStringLiteral("Overtaken start ended: ") + logFailureText(errorText(failure)));
    co_return;
  }
  // configurationFailed publishes the error state and clears up first, so by the time the caller
  // sees the exception the core has been told to stop.
  auto configurationFailedStepFailure = configurationFailed(failure);
  co_await configurationFailedStepFailure;
  std::rethrow_exception(failure);
}

QCoro::Task<> MihomoBridge::restart(QString config) {
  m_deps.log(LogLevel::Info, QStringLiteral("connection"), QStringLiteral("Configuration restart requested"));
  // With the kill switch on, the block-all guard holds through the gap between
  // the old core and the new one; start renews it for the new core.
  const bool keepGuard = m_deps.killSwitch() && m_protection;
  auto alive = m_alive;
  // Taken here and not inside stopCore, so the check after the wait can tell whether another stop
  // or start came in while the old core was ending. start then takes a number of its own.
  const auto generation = m_generation.next();
  auto stoppingCore = stopCore(keepGuard);
  co_await stoppingCore;
  // A stop that came in while the old core ended has the last word: the core
  // stays stopped (at the program's end the owner destroys this supervisor
  // right after). A newer start brings up its own core.
  if (!*alive || !m_generation.isCurrent(generation)) co_return;
  auto startingConfig2 = start(config);
  co_await startingConfig2;
}

QCoro::Task<> MihomoBridge::stop() {
  // Taking a number is what cancels a pending start or reload: each compares its own number after
  // its next wait and withdraws.
  m_generation.next();
  QCoro::Task<> stopping = stopCore(false);
  co_await stopping;
}

// The caller takes a new generation first, which ends the work in flight.
QCoro::Task<> MihomoBridge::stopCore(bool keepGuard) {
  m_deps.log(LogLevel::Info, QStringLiteral("connection"), QStringLiteral("Stop requested"));
  // The owner may destroy this supervisor while a stop still waits (a newer
  // stop finished first): after each wait it touches nothing of it then.
  auto alive = m_alive;
  // The monitor is told to stop before the status changes, and awaited after it. The status
  // therefore reads disconnecting throughout the wait, and a check already in flight can finish.
  auto monitorStopped = SharedResult<>::run(m_monitor->stop());
  MihomoState::Changes disconnecting;
  disconnecting.status = MihomoStatus::disconnecting;
  setState(m_state.value().copyWith(disconnecting));
  co_await monitorStopped;
  if (!*alive) co_return;

  // Errors are collected so that one failing step does not skip the next. The system proxy is
  // switched off while the core still listens; in the other order, programs would for a while be
  // sent to a port nobody serves.
  std::exception_ptr proxyError;
  try {
    auto disablingSystemProxy = m_deps.disableSystemProxy();
    co_await disablingSystemProxy;
  } catch (...) {
    proxyError = std::current_exception();
  }
  if (!*alive) co_return;
  stopTrafficStream();
  std::exception_ptr processError;
  try {
    auto stoppingRuntime3 = m_runtime->stop();
    co_await stoppingRuntime3;
  } catch (...) {
    processError = std::current_exception();
  }
  if (!*alive) co_return;
  // When restart keeps the guard, both it and m_protection stay as they are, and the new start
  // renews them.
  if (!keepGuard) {
    try {
      auto disabling = m_deps.tunGuard->disable();
      co_await disabling;
    } catch (...) {
      // An earlier error takes precedence; a guard failure is reported only when proxy and process
      // both ended without one.
      if (!processError && !proxyError) proxyError = std::current_exception();
    }
    if (!*alive) co_return;
    m_protection = false;
  }
  // A process that could not be stopped is reported before the reset, so m_runningConfig still
  // names its document. A proxy or guard error waits until the state is cleared, since the core is
  // gone by then.
  if (processError) std::rethrow_exception(processError);
  setState(MihomoState{});
  m_runningConfig.reset();
  m_traffic.set(TrafficStats::zero());
  if (proxyError) std::rethrow_exception(proxyError);
}

// Swaps the document in the running core without ending the process. Three outcomes are kept
// apart: success publishes connected, a refusal by the core leaves the old document in force and
// throws MihomoRefusedException, and other failures go to configurationFailed, which ends the
// connection.
QCoro::Task<> MihomoBridge::updateConfig(QString config) {
  const auto status = m_state.value().status;
  if (status != MihomoStatus::connected && status != MihomoStatus::recovering) {
    throw MihomoException(MihomoException::hotReloadNotRunning());
  }
  const auto generation = m_generation.next();
  auto alive = m_alive;
  // Also false once the owner destroyed this supervisor during a wait.
  const auto isCurrent = [this, alive, generation]() { return *alive && m_generation.isCurrent(generation); };
  auto stoppingMonitor2 = m_monitor->stop();
  co_await stoppingMonitor2;
  if (!*alive) co_return;
  std::exception_ptr failure;
  std::exception_ptr refusal;
  try {
    // The file is written first because the core is handed a path, not the text, and reads the
    // document from there.
    m_runtime->replaceConfig(config);
    const auto path = m_runtime->configPath();
    if (!path) throw MihomoStartException(MihomoStartException::configPathUnavailable());
    // Errors the core printed before this reload belong to the old
    // configuration; only newer lines may fail it.
    const quint64 mark = m_runtime->lineMark();
    auto reloadingConfig = m_deps.api->reloadConfig(*path);
    try {
      co_await reloadingConfig;
    } catch (const MihomoApiException& e) {
      // A 4xx answer is the core refusing the document, not a failing core:
      // it keeps running the old one, and so does the connection.
      const std::optional<int> status = e.statusCode();
      // An answer of 400 is stored as a refusal, while 500 or an error without a status code is
      // thrown on and ends the connection.
      if (!status || *status < 400 || *status >= 500) throw;
      refusal = std::make_exception_ptr(MihomoRefusedException(
          AppI18n::pickCurrent(QStringLiteral("The proxy core refused the change and runs on unchanged: "),
                               QStringLiteral("代理内核拒绝了此更改，仍按原配置运行：")) +
          (e.reason().isEmpty() ? e.message() : e.reason())));
    }
    // Leaves the outer try with an empty exception merely to skip the readiness steps. The outer
    // catch sees that refusal is set and records no failure; the caller gets the stored refusal
    // with its text.
    if (refusal) throw MihomoRefusedException(QString());
    std::optional<QString> version;
    if (isCurrent()) {
      auto waitingUntilReadyConfig2 = waitUntilReady(config, mark, isCurrent);
      version = co_await waitingUntilReadyConfig2;
    }
    if (isCurrent()) {
      auto syncingTunGuardConfig2 = syncTunGuard(config);
      co_await syncingTunGuardConfig2;
    }
    if (isCurrent() && version) {
      m_runningConfig = config;
      MihomoState::Changes c;
      c.tunEnabled = tunEnabled(requestedTun(config));
      c.status = MihomoStatus::connected;
      c.clearError = true;
      setState(m_state.value().copyWith(c));
      resetEgress();
      m_monitor->start();
    }
  } catch (...) {
    if (!refusal) failure = std::current_exception();
  }
  if (refusal) {
    // The file goes back to what the core runs, for a restart after a crash.
    try {
      if (m_runningConfig) m_runtime->replaceConfig(*m_runningConfig);
    } catch (...) {
    }
    // The monitor was stopped for the reload and the old configuration is still running, so
    // supervision resumes before the refusal is thrown.
    if (isCurrent()) m_monitor->start();
    m_deps.log(LogLevel::Warning, QStringLiteral("connection"), logFailureText(errorText(refusal)));
    std::rethrow_exception(refusal);
  }
  if (!failure) co_return;
  // If a stop or newer start took over, the caller still gets the error, but the state and the
  // core are left to the newer work.
  if (isCurrent()) {
    auto configurationFailedStepFailure2 = configurationFailed(failure);
    co_await configurationFailedStepFailure2;
  }
  std::rethrow_exception(failure);
}

// Merges the per-program rule lines into the running document's rules and reloads it. It needs a
// running configuration with a "rules" array, and works on a copy, so m_runningConfig changes only
// when updateConfig succeeds.
QCoro::Task<> MihomoBridge::updateProcessRules(QStringList lines) {
  if (!m_runningConfig) throw MihomoException(MihomoException::rulesApplyOnNextConnect());
  auto doc = nlohmann::ordered_json::parse(m_runningConfig->toStdString(), nullptr, false);
  if (!doc.is_object()) throw MihomoException(MihomoException::configNotHotReloadable());
  auto rules = doc.find("rules");
  if (rules == doc.end() || !rules->is_array()) throw MihomoException(MihomoException::configMissingRules());
  QStringList current;
  for (const auto& r : *rules)
    current << (r.is_string() ? QString::fromStdString(r.get<std::string>()) : QString());
  // The core refuses a whole reload over one target it does not know, and the
  // refused reload would end the connection: a line aimed at a proxy the
  // running document lacks (a node picked since the connect, or one deleted)
  // waits for the next connect, which builds the document with its target.
  QSet<QString> outbounds{QStringLiteral("DIRECT"), QStringLiteral("REJECT"), QStringLiteral("REJECT-DROP"),
                          QStringLiteral("PASS")};
  // Adds the names of single proxies and of groups alike, since a rule may aim at either.
  // Malformed sections and entries are passed over.
  for (const char* section : {"proxies", "proxy-groups"}) {
    const auto entries = doc.find(section);
    if (entries == doc.end() || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("name");
      if (name != entry.end() && name->is_string())
        outbounds.insert(QString::fromStdString(name->get<std::string>()));
    }
  }
  // The target is the text after the last comma: "PROCESS-NAME,app.exe,Proxy" is kept if the
  // document has an outbound named "Proxy" and dropped otherwise.
  lines.removeIf(
      [&](const QString& line) { return !outbounds.contains(line.section(QLatin1Char(','), -1)); });
  QStringList merged;
  try {
    merged = mergeProcessRuleOverrides(current, lines);
  } catch (const RuleBoundaryMissing&) {
    throw MihomoException(RuleBoundaryMissing::text());
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const QString& r : merged) list.push_back(r.toStdString());
  *rules = list;
  auto updatingConfig = updateConfig(QString::fromStdString(doc.dump(2)));
  co_await updatingConfig;
}

// Changes the node of the "Proxy" group in the running core. It reads the current generation
// without taking a new one, because a choice should not cancel a start or reload. The monitor
// pauses meanwhile, so no check compares the new node with the old record.
QCoro::Task<> MihomoBridge::selectProxy(QString name) {
  const auto generation = m_generation.current();
  auto stoppingMonitor3 = m_monitor->stop();
  co_await stoppingMonitor3;
  // A stop that has begun owns the core now, even before it clears the
  // running configuration.
  if (!m_generation.isCurrent(generation) || !m_runningConfig || stopping()) co_return;
  std::exception_ptr failure;
  try {
    auto selectingProxyProxy = m_deps.api->selectProxy(QStringLiteral("Proxy"), name);
    co_await selectingProxyProxy;
    if (m_generation.isCurrent(generation) && m_runningConfig) {
      bool replaced = false;
      // m_selections keeps one entry for "Proxy": a second choice replaces the first. The record
      // is what checkHealth expects of the core and what recoverConnection applies after a
      // restart.
      for (auto& [group, outbound] : m_selections) {
        if (group == QLatin1String("Proxy")) {
          outbound = name;
          replaced = true;
        }
      }
      if (!replaced) m_selections.emplace_back(QStringLiteral("Proxy"), name);
      resetEgress();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after a failed choice too, as the connection itself goes on and still needs its monitor.
  // Overtaken or stopping work leaves the monitor alone.
  if (m_generation.isCurrent(generation) && m_runningConfig && !stopping()) m_monitor->start();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<nlohmann::ordered_json> MihomoBridge::getProxies() {
  auto gettingProxies = m_deps.api->getProxies();
  auto proxies = co_await gettingProxies;
  co_return proxies;
}

// Measures the delay through the "Proxy" group with the monitor paused. -1 means that no
// measurement was made, because nothing is running or other work took over; an error of the test
// itself is thrown once the monitor is back.
QCoro::Task<int> MihomoBridge::verifySelectedConnection() {
  const auto generation = m_generation.current();
  auto stoppingMonitor4 = m_monitor->stop();
  co_await stoppingMonitor4;
  if (!m_runningConfig || !m_generation.isCurrent(generation) || stopping()) co_return -1;
  int delay = -1;
  std::exception_ptr failure;
  try {
    auto testingNodeDelay = m_deps.api->testNodeDelay(QStringLiteral("Proxy"), currentProbeUrl());
    delay = co_await testingNodeDelay;
  } catch (...) {
    failure = std::current_exception();
  }
  if (m_generation.isCurrent(generation) && m_runningConfig && !stopping()) m_monitor->start();
  if (failure) std::rethrow_exception(failure);
  co_return delay;
}

// Brings the guard in line with the kill switch as set now. With a core running, syncTunGuard
// decides. Without one, an enabled kill switch leaves everything as it is, and a disabled one
// lifts the guard that a failed connection had left up.
QCoro::Task<> MihomoBridge::refreshProtection() {
  if (m_runningConfig) {
    const QString config = *m_runningConfig;
    auto syncingTunGuardConfig3 = syncTunGuard(config);
    co_await syncingTunGuardConfig3;
    co_return;
  }
  if (m_deps.killSwitch()) co_return;
  auto alive = m_alive;
  auto disabling2 = m_deps.tunGuard->disable();
  co_await disabling2;
  if (!*alive) co_return;
  m_protection = false;
  // A failure with protection left the system proxy in place; now it can go.
  if (m_state.value().status == MihomoStatus::error) {
    auto disablingSystemProxy2 = m_deps.disableSystemProxy();
    co_await disablingSystemProxy2;
    if (!*alive) co_return;
  }
  MihomoState::Changes c;
  c.protectionActive = false;
  setState(m_state.value().copyWith(c));
}

QCoro::Task<> MihomoBridge::dispose() {
  auto alive = m_alive;
  auto stoppingMonitor5 = m_monitor->stop();
  co_await stoppingMonitor5;
  // The owner may have gone while the monitor ended.
  if (!*alive) co_return;
  stopTrafficStream();
}

// Polls until the core has announced its listeners, answers its controller and reports the
// requested TUN state, then returns its version. An empty result means the caller was overtaken.
// Startup errors in the log and an ended process throw at once; other failures are remembered in
// lastError and tried again, up to kReadyAttempts, with a pause before each attempt but the first.
QCoro::Task<std::optional<QString>> MihomoBridge::waitUntilReady(QString config, quint64 errorMark,
                                                                 std::function<bool()> current) {
  const bool tunRequested = tunEnabled(requestedTun(config));
  std::optional<QString> lastError;
  for (int attempt = 1; attempt <= kReadyAttempts; ++attempt) {
    if (attempt > 1) {
      auto pause = m_clock.sleep(kReadyPause);
      co_await pause;
    }
    if (!current()) co_return std::nullopt;
    const QStringList fresh = m_runtime->keptLinesSince(errorMark);
    if (auto err = coreListenerStartupError(fresh.join(QLatin1Char('\n')), mixedPortOf(config)))
      throw MihomoStartException(*err);
    if (tunRequested) {
      // Searched from the newest line back, so the message quotes the latest TUN error. Without a
      // TUN request such lines do not fail the start.
      for (auto it = fresh.crbegin(); it != fresh.crend(); ++it) {
        if (it->contains(QLatin1String("Start TUN listening error:"))) {
          throw MihomoStartException(
              AppI18n::pickCurrent(QStringLiteral("TUN failed to start; traffic is not captured: "),
                                   QStringLiteral("TUN 启动失败，流量未被虚拟网卡接管：")) +
              *it);
        }
      }
    }
    if (!m_runtime->isRunning()) {
      const QString logs = m_runtime->recentLogs();
      throw MihomoStartException(logs.isEmpty() ? QStringLiteral("Mihomo 启动后立即退出") : logs);
    }
    // An announcement still missing is no error yet: the loop pauses and looks again, without
    // asking a controller that may not be listening.
    if (!coreListenersReady(m_runtime->startedConfig(), m_runtime->listenerText())) continue;
    std::exception_ptr failure;
    try {
      auto gettingVersion = m_deps.api->getVersion();
      const QString version = co_await gettingVersion;
      auto gettingConfigs = m_deps.api->getConfigs();
      const auto running = co_await gettingConfigs;
      if (!current()) co_return std::nullopt;
      // The log is read a second time, because the core may have printed a listener error while
      // the two requests were under way.
      const QStringList after = m_runtime->keptLinesSince(errorMark);
      if (auto err = coreListenerStartupError(after.join(QLatin1Char('\n')), mixedPortOf(config)))
        throw MihomoStartException(*err);
      nlohmann::ordered_json runningTun;
      auto it = running.find("tun");
      if (it != running.end()) runningTun = *it;
      const bool tunRunning = runningTun.is_object() && tunEnabled(runningTun);
      // Both directions count: TUN requested but off is a mismatch, and so is TUN running unasked.
      // With TUN off on both sides the device and route settings are not compared.
      if (tunRequested == tunRunning && (!tunRequested || tunMatches(requestedTun(config), runningTun))) {
        co_return std::optional<QString>(version);
      }
      lastError =
          AppI18n::pickCurrent(QStringLiteral("The running TUN state does not match the requested settings"),
                               QStringLiteral("TUN 实际运行状态与设置不一致"));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A MihomoStartException is a definite verdict and ends the polling. An unanswered request
      // or a similar error may pass as the core comes up, so it is only noted.
      if (isStartException(failure)) std::rethrow_exception(failure);
      lastError = errorText(failure);
    }
  }
  // With the attempts used up, a core that cannot be confirmed is not left running. This applies
  // to a reload as well, whose process had been running before.
  auto stoppingRuntime4 = m_runtime->stop();
  co_await stoppingRuntime4;
  const QString last = lastError.value_or(QStringLiteral("listeners not announced"));
  if (tunRequested) {
    throw MihomoStartException(AppI18n::pickCurrent(QStringLiteral("Unable to confirm TUN is active: "),
                                                    QStringLiteral("无法确认 TUN 已生效：")) +
                               last);
  }
  const QString logs = m_runtime->recentLogs();
  throw MihomoStartException(logs.isEmpty() ? QStringLiteral("Mihomo Controller 未就绪: ") + last : logs);
}

// Chooses one of three guards for the document: block-all when the kill switch is on, TUN
// protection when only TUN is requested, none otherwise. m_protection is true for the first alone,
// and the failure paths read it to decide what must stay in place.
QCoro::Task<> MihomoBridge::syncTunGuard(QString config) {
  const auto tun = requestedTun(config);
  const bool requested = tunEnabled(tun);
  if (m_deps.killSwitch()) {
    auto alive = m_alive;
    auto protectingAll =
        m_deps.tunGuard->protectAll(coreExecutableOrEmpty(), requested ? tunDevice(tun) : QString());
    co_await protectingAll;
    // The host answers also after the owner destroyed this supervisor.
    if (*alive) m_protection = true;
    co_return;
  }
  m_protection = false;
  if (!requested) {
    auto disabling3 = m_deps.tunGuard->disable();
    co_await disabling3;
    co_return;
  }
  // A guard that cannot be set counts as a failed start: running TUN without it would leave the
  // UDP bypass open that it is there to prevent.
  std::exception_ptr failure;
  try {
    auto enabling = m_deps.tunGuard->enable(coreExecutableOrEmpty(), tunDevice(tun));
    co_await enabling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    throw MihomoStartException(
        AppI18n::pickCurrent(QStringLiteral("Unable to protect TUN against UDP bypass: "),
                             QStringLiteral("无法启用 TUN 的 UDP 防绕过保护：")) +
        errorText(failure));
  }
}

// Ends the connection after an error: publishes the error, takes down proxy, stream, core and
// guard, then publishes the final state. Cleanup errors are swallowed so that the original one
// stays visible. It takes no generation of its own, so a stop or start arriving during a wait
// supersedes it.
QCoro::Task<> MihomoBridge::configurationFailed(std::exception_ptr error, bool fromMonitor) {
  const auto generation = m_generation.current();
  auto alive = m_alive;
  // After each wait: a stop or a new start that came in meanwhile owns the
  // state, the guard and the document; this failure must not overwrite them.
  const auto superseded = [this, alive, generation]() {
    return !*alive || !m_generation.isCurrent(generation);
  };
  if (!fromMonitor) {
    auto stoppingMonitor6 = m_monitor->stop();
    co_await stoppingMonitor6;
  }
  if (superseded()) co_return;
  const QString text = errorText(error);
  MihomoState::Changes first;
  first.status = MihomoStatus::error;
  first.errorMessage = text;
  first.clearConnectedSince = true;
  // Published before the cleanup so that the error shows at once. The second setState at the end
  // adds what is known only then: whether protection still holds and that TUN is off.
  setState(m_state.value().copyWith(first));
  healthNote(QStringLiteral("Connection stopped: ") + logFailureText(text));
  // Under the block-all guard the system proxy setting is left in place; refreshProtection removes
  // it when the kill switch is later turned off.
  if (!m_protection) {
    std::exception_ptr proxyError;
    try {
      auto disablingSystemProxy3 = m_deps.disableSystemProxy();
      co_await disablingSystemProxy3;
    } catch (...) {
      proxyError = std::current_exception();
    }
    if (proxyError) qDebug().noquote() << "System proxy cleanup failed:" << errorText(proxyError);
    if (superseded()) co_return;
  }
  stopTrafficStream();
  try {
    auto stoppingRuntime5 = m_runtime->stop();
    co_await stoppingRuntime5;
  } catch (...) {
  }
  if (superseded()) co_return;
  if (!m_protection) {
    try {
      auto disabling4 = m_deps.tunGuard->disable();
      co_await disabling4;
    } catch (...) {
    }
    if (superseded()) co_return;
  }
  m_runningConfig.reset();
  m_traffic.set(TrafficStats::zero());
  MihomoState::Changes last;
  last.status = MihomoStatus::error;
  last.protectionActive = m_protection;
  last.errorMessage = text;
  last.tunEnabled = false;
  last.clearConnectedSince = true;
  setState(m_state.value().copyWith(last));
}

// Tries the mild repair first: it passes true to verifySystemProxy, checks again and stops there
// if the connection is healthy. Otherwise the core is restarted with the same document and
// generation. Exceptions go back to the monitor, and current() tells after each wait whether the
// attempt still counts.
QCoro::Task<> MihomoBridge::recoverConnection(std::exception_ptr, std::function<bool()> current) {
  if (!m_runningConfig || !current()) co_return;
  if (m_deps.verifySystemProxy) {
    auto verifySystemProxyStepTrue = m_deps.verifySystemProxy(true);
    co_await verifySystemProxyStepTrue;
  }
  if (!current()) co_return;
  bool healthy = true;
  try {
    auto checkingHealth = checkHealth();
    co_await checkingHealth;
  } catch (...) {
    healthy = false;
  }
  if (healthy || !current()) co_return;
  healthNote(QStringLiteral("Restarting the configured core after health failure"));
  const QString config = *m_runningConfig;
  stopTrafficStream();
  auto stoppingRuntime6 = m_runtime->stop();
  co_await stoppingRuntime6;
  if (!current()) co_return;
  auto startingConfig3 = m_runtime->start(config);
  co_await startingConfig3;
  if (!current()) co_return;
  auto waitingUntilReadyConfig3 = waitUntilReady(config, 0, current);
  const auto ready = co_await waitingUntilReadyConfig3;
  if (!ready || !current()) co_return;
  auto syncingTunGuardConfig4 = syncTunGuard(config);
  co_await syncingTunGuardConfig4;
  if (!current()) co_return;
  // Iterates over a copy, because each pass waits and selectProxy could alter m_selections in
  // between, which would invalidate the loop's iterators. The choices must be sent again, since
  // the new process does not take them from the document.
  const auto selections = m_selections;
  for (const auto& [group, outbound] : selections) {
    if (!current()) co_return;
    auto selectingProxyGroup = m_deps.api->selectProxy(group, outbound);
    co_await selectingProxyGroup;
  }
  // The stored verdict came from the core that was replaced; keeping a failed one would hold the
  // restarted core guilty until the next test fell due.
  resetEgress();
  if (!current()) co_return;
  startTrafficStream();
}

// Reports a fault by throwing and returns quietly when the connection is healthy or the check was
// overtaken. Checks run from cheap to costly: process, mode, TUN, system proxy, chosen nodes, and
// last the way out through the proxy.
QCoro::Task<> MihomoBridge::checkHealth() {
  if (!m_runningConfig) co_return;
  const auto generation = m_generation.current();
  const QString config = *m_runningConfig;
  auto alive = m_alive;
  // Besides the generation, the document itself is compared, so answers fetched for one
  // configuration are not judged against another.
  auto current = [this, alive, generation, config]() {
    return *alive && m_generation.isCurrent(generation) && m_runningConfig == config;
  };
  if (!m_runtime->isRunning()) throw ConnectionHealthException::coreExited();
  const auto doc = decodeObject(config);
  auto gettingConfigs2 = m_deps.api->getConfigs();
  const auto running = co_await gettingConfigs2;
  if (!current()) co_return;
  if (doc.is_object() && doc.contains("mode")) {
    auto mode = running.find("mode");
    if (mode == running.end() || *mode != doc["mode"]) throw ConnectionHealthException::modeMismatch();
  }
  const auto tun = requestedTun(config);
  nlohmann::ordered_json runningTun;
  if (running.contains("tun")) runningTun = running["tun"];
  if (tunEnabled(tun)) {
    if (!runningTun.is_object() || !tunEnabled(runningTun) || !tunMatches(tun, runningTun)) {
      throw ConnectionHealthException::tunLost();
    }
    // The controller saying that TUN is enabled is not enough; the guard is also asked whether the
    // adapter is ready.
    auto checkingTunReady = m_deps.tunGuard->isTunReady(tunDevice(tun));
    const bool ready = co_await checkingTunReady;
    if (!current()) co_return;
    if (!ready) throw ConnectionHealthException::tunLost();
  } else if (runningTun.is_object() && tunEnabled(runningTun)) {
    throw ConnectionHealthException::tunUnexpected();
  }
  if (m_deps.verifySystemProxy) {
    auto verifySystemProxyStepFalse = m_deps.verifySystemProxy(false);
    co_await verifySystemProxyStepFalse;
    if (!current()) co_return;
  }
  if (!m_selections.empty()) {
    auto gettingProxies2 = m_deps.api->getProxies();
    const auto proxies = co_await gettingProxies2;
    if (!current()) co_return;
    // The core's current choice in each group must be the recorded one. No wait happens inside
    // this loop, so m_selections cannot change under it.
    for (const auto& [group, outbound] : m_selections) {
      auto record = proxies.find(group.toStdString());
      if (record == proxies.end() || !record->is_object() || !record->contains("now") ||
          (*record)["now"] != outbound.toStdString()) {
        throw ConnectionHealthException::selectionMismatch();
      }
    }
    bool proxiesTraffic = false;
    if (doc.is_object() && doc.contains("rules") && doc["rules"].is_array()) {
      for (const auto& rule : doc["rules"]) {
        if (!rule.is_string()) continue;
        QStringList fields = QString::fromStdString(rule.get<std::string>()).split(QLatin1Char(','));
        if (!fields.isEmpty() && fields.last().trimmed() == QLatin1String("no-resolve")) fields.removeLast();
        if (fields.isEmpty()) continue;
        const QString last = fields.last().trimmed();
        if (last != QLatin1String("DIRECT") && last != QLatin1String("REJECT") &&
            last != QLatin1String("REJECT-DROP")) {
          proxiesTraffic = true;
        }
      }
    }
    const auto target = ProxyEgressTarget::resolve(doc, m_selections, proxies, currentProbeUrl());
    if (proxiesTraffic) {
      auto egressVerdictStep = egressVerdict(target, current);
      co_await egressVerdictStep;
      if (!current()) co_return;
    }
    // The verdict outlives a single check: while a failed one stands and no new test is due, each
    // pass throws again. From 8 recent stream limit errors on, that cause is named instead of the
    // general exit failure.
    if (m_verdictFailed) {
      if (m_runtime->recentStreamLimitErrors() >= 8) throw ConnectionHealthException::streamLimitReached();
      throw ConnectionEgressException();
    }
  }
  // A stream that ended by itself or could not be opened is started again here, at the end of a
  // check that found no fault.
  if (!m_streamActive) startTrafficStream();
}

QCoro::Task<bool> MihomoBridge::receivedProxyTraffic(ProxyEgressTarget target,
                                                     std::function<bool()> current) {
  bool failed = false;
  nlohmann::ordered_json body;
  try {
    auto gettingConnections = m_deps.api->getConnections();
    body = co_await gettingConnections;
  } catch (...) {
    failed = true;
  }
  if (!current()) co_return false;
  // A failed listing clears the earlier observations and counts as no traffic seen, not as an
  // error, so egressVerdict goes on to its own test.
  if (failed) {
    m_activity.clear();
    co_return false;
  }
  // A stock core counts no bytes per outbound: its connections list stands in.
  m_trafficEstimate.addBlock(body);
  co_return m_activity.observe(body, target, m_clock.monotonic(), Millis(60000));
}

// Settles whether the proxy's exit works and stores the answer in the verdict fields; checkHealth
// reads m_verdictFailed afterwards. Real traffic through the target is accepted as proof and
// spares the active test.
QCoro::Task<> MihomoBridge::egressVerdict(ProxyEgressTarget target, std::function<bool()> current) {
  if (!current()) co_return;
  auto receivedProxyTrafficStepTarget = receivedProxyTraffic(target, current);
  const bool passive = co_await receivedProxyTrafficStepTarget;
  if (!current()) co_return;
  const Millis now = m_clock.monotonic();
  if (passive) {
    m_verdictAt = now;
    m_verdictChain = target.chainKey;
    m_verdictFailed = false;
    co_return;
  }
  // A good verdict lasts 300000 ms, a failed one 30000 ms, and a different chain voids both. After
  // a success at 0, a check at 200000 keeps the verdict; after a failure at 0, a check at 30000
  // tests again. The empty case comes first because the later terms dereference m_verdictAt.
  const bool due = !m_verdictAt || m_verdictChain != target.chainKey ||
                   (!m_verdictFailed && now - *m_verdictAt >= Millis(300000)) ||
                   (m_verdictFailed && now - *m_verdictAt >= Millis(30000));
  if (!due) co_return;
  bool ok = false;
  try {
    auto checkingProxyEgress = checkProxyEgress(*m_deps.api, target, current, onGroupTestResults);
    ok = co_await checkingProxyEgress;
  } catch (...) {
    ok = false;
  }
  if (!current()) co_return;
  // A failed test gets a second look at the connections, as real traffic may have come through
  // while it ran; that outweighs the failure.
  if (!ok) {
    auto receivedProxyTrafficStepTarget2 = receivedProxyTraffic(target, current);
    const bool again = co_await receivedProxyTrafficStepTarget2;
    if (!current()) co_return;
    ok = again;
  }
  // The clock is read anew, since the test may have taken long and the interval counts from its
  // end.
  m_verdictAt = m_clock.monotonic();
  m_verdictChain = target.chainKey;
  m_verdictFailed = !ok;
}

// The number taken here ties the end callback to this stream, so the late end of an older stream
// cannot mark the new one as inactive. The flag is set before the call because the stream could
// end during it.
void MihomoBridge::startTrafficStream() {
  stopTrafficStream();
  const auto streamGeneration = ++m_streamGeneration;
  m_streamActive = true;
  auto alive = m_alive;
  try {
    m_stream = m_deps.api->streamTraffic(
        [this, alive](TrafficStats s) {
          if (*alive) m_traffic.sample(s);
        },
        [this, alive, streamGeneration](std::exception_ptr) {
          if (*alive && m_streamGeneration == streamGeneration) m_streamActive = false;
        });
  } catch (const MihomoApiException&) {
    m_streamActive = false;
  }
}

void MihomoBridge::stopTrafficStream() {
  // Raised before the cancel, so an end callback that the cancel triggers no longer matches and
  // changes nothing.
  ++m_streamGeneration;
  m_streamActive = false;
  if (m_stream) {
    // The end callback may be running this very call; keep the object alive
    // until the event loop is back.
    auto stream = std::move(m_stream);
    stream->cancel();
    // The queued empty call owns the subscription and releases it when it is discarded. The
    // shared_ptr makes the lambda copyable, which a unique_ptr capture would not.
    QMetaObject::invokeMethod(
        this, [s = std::shared_ptr<TrafficSubscription>(std::move(stream))]() {}, Qt::QueuedConnection);
  }
}

}  // namespace zelk
