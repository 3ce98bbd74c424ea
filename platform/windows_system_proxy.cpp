#include "platform/windows_system_proxy.h"

#include <memory>
#include <utility>

#include <QCoreApplication>

#include "core/base/clock.h"
#include "core/base/error_text.h"
#include "core/base/program_end.h"
#include "core/base/serial_chain.h"
#include "core/base/text.h"
#include "core/diagnostics/connection_log.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "platform/loopback_probe.h"

namespace zelk {

using nlohmann::ordered_json;

struct WindowsSystemProxy::State {
  std::shared_ptr<ProxySettingsBackend> settings;
  int port = 0;
  ListenerProbe hasListener;
  std::optional<QString> appliedServer;
  std::optional<QString> appliedBypass;
  std::shared_ptr<ShutdownDelay> shutdownDelay;
  // One change of the settings at a time: a restore that starts while an
  // enable is still writing would read half of it, not recognise our proxy
  // and leave the desktop pointing at a port nobody serves.
  SerialChain chain;
};

namespace {

using State = WindowsSystemProxy::State;

// One operation's look at the settings; see ProxySettingsBackend::beginBatch.
class Batch {
 public:
  explicit Batch(ProxySettingsBackend& settings) : m_settings(settings) { m_settings.beginBatch(); }
  ~Batch() { end(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void end() {
    if (std::exchange(m_open, false)) m_settings.endBatch();
  }

 private:
  ProxySettingsBackend& m_settings;
  bool m_open = true;
};

struct SavedState {
  QString server;
  ordered_json previous;  // members in the order they were stored
  ordered_json document;  // the whole saved object, extra members included
};

bool sameText(const ProxySettingValue& value, const QString& text) {
  const QString* current = textOf(value);
  return current != nullptr && *current == text;
}

bool isInteger(const ProxySettingValue& value, qint64 expected) {
  const qint64* number = integerOf(value);
  return number != nullptr && *number == expected;
}

// A value that is not valid JSON, or valid JSON of another shape, is no saved state.
QCoro::Task<std::optional<SavedState>> readSavedState(ProxySettingsBackend& settings) {
  auto readingSession = settings.read(kProxySessionValue);
  const ProxySettingValue value = co_await readingSession;
  const QString* text = textOf(value);
  if (text == nullptr) co_return std::nullopt;
  ordered_json document = ordered_json::parse(toUtf8(*text), nullptr, false);
  if (document.is_discarded() || !document.is_object()) co_return std::nullopt;
  const auto server = document.find("server");
  const auto previous = document.find("previous");
  if (server == document.end() || !server->is_string()) co_return std::nullopt;
  if (previous == document.end() || !previous->is_object()) co_return std::nullopt;
  co_return SavedState{fromUtf8(server->get<std::string>()), *previous, std::move(document)};
}

// The previous settings with exactly the three members, in their binding order.
ordered_json previousOf(const ordered_json& stored) {
  ordered_json previous = ordered_json::object();
  for (const QLatin1String name : {kProxyEnableValue, kProxyServerValue, kProxyOverrideValue}) {
    const std::string key = toUtf8(name);
    const auto it = stored.find(key);
    previous[key] = it == stored.end() ? ordered_json(nullptr) : toJson(fromJson(*it));
  }
  return previous;
}

QCoro::Task<> disableTask(std::shared_ptr<State> d) {
  d->appliedServer.reset();
  d->appliedBypass.reset();
  ProxySettingsBackend& settings = *d->settings;
  Batch batch(settings);

  auto readingSavedStateSettings = readSavedState(settings);
  const std::optional<SavedState> saved = co_await readingSavedStateSettings;
  if (!saved) co_return;

  // Awaited values go into locals first: GCC 12 mishandles co_await inside
  // conditions and call arguments.
  auto readingServerProxyServerValue = settings.read(kProxyServerValue);
  const ProxySettingValue currentServer = co_await readingServerProxyServerValue;
  if (sameText(currentServer, saved->server)) {
    const ordered_json previous = previousOf(saved->previous);
    auto readingEnableProxyEnableValue = settings.read(kProxyEnableValue);
    const ProxySettingValue currentEnable = co_await readingEnableProxyEnableValue;
    const bool turnedOff = isInteger(currentEnable, 0);
    auto writingEnableProxyEnableValue = settings.write(kProxyEnableValue, qint64{0});
    co_await writingEnableProxyEnableValue;
    auto writingServerProxyServerValue = settings.write(kProxyServerValue, fromJson(previous["ProxyServer"]));
    co_await writingServerProxyServerValue;
    auto writingOverrideProxyOverrideValue =
        settings.write(kProxyOverrideValue, fromJson(previous["ProxyOverride"]));
    co_await writingOverrideProxyOverrideValue;
    // A user who turned the proxy off while we were connected keeps it off.
    const ProxySettingValue enable =
        turnedOff ? ProxySettingValue(qint64{0}) : fromJson(previous["ProxyEnable"]);
    auto restoringEnable = settings.write(kProxyEnableValue, enable);
    co_await restoringEnable;
    auto restoringExtraState = settings.restoreExtraState(saved->document, turnedOff);
    co_await restoringExtraState;
    auto notifying = settings.notify();
    co_await notifying;
  }
  // Another program that took the settings over keeps them; only our record goes.
  auto writingSessionProxySessionValue = settings.write(kProxySessionValue, ProxySettingValue{});
  co_await writingSessionProxySessionValue;
}

QCoro::Task<> writeApplied(ProxySettingsBackend& settings, const QString& server, const QString& bypass) {
  auto writingServerProxyServerValue2 = settings.write(kProxyServerValue, server);
  co_await writingServerProxyServerValue2;
  auto writingOverrideProxyOverrideValue2 = settings.write(kProxyOverrideValue, bypass);
  co_await writingOverrideProxyOverrideValue2;
  auto writingEnableProxyEnableValue2 = settings.write(kProxyEnableValue, qint64{1});
  co_await writingEnableProxyEnableValue2;
  auto notifying2 = settings.notify();
  co_await notifying2;
}

QCoro::Task<> enableTask(std::shared_ptr<State> d, QString host, int port) {
  ProxySettingsBackend& settings = *d->settings;
  const QString server = host + QLatin1Char(':') + QString::number(port);
  const QString bypass = WindowsSystemProxy::bypassList();
  Batch batch(settings);

  auto readingSavedStateSettings2 = readSavedState(settings);
  const std::optional<SavedState> saved = co_await readingSavedStateSettings2;
  auto readingServerProxyServerValue2 = settings.read(kProxyServerValue);
  const ProxySettingValue currentServer = co_await readingServerProxyServerValue2;

  ordered_json document = ordered_json::object();
  document["server"] = toUtf8(server);
  ordered_json extra;
  if (!saved || !sameText(currentServer, saved->server)) {
    auto readingEnableProxyEnableValue2 = settings.read(kProxyEnableValue);
    const ProxySettingValue currentEnable = co_await readingEnableProxyEnableValue2;
    auto readingOverrideProxyOverrideValue = settings.read(kProxyOverrideValue);
    const ProxySettingValue currentOverride = co_await readingOverrideProxyOverrideValue;
    ordered_json previous = ordered_json::object();
    previous["ProxyEnable"] = toJson(currentEnable);
    previous["ProxyServer"] = toJson(currentServer);
    previous["ProxyOverride"] = toJson(currentOverride);
    document["previous"] = std::move(previous);
    auto capturing = settings.captureExtraState();
    extra = co_await capturing;
  } else {
    // Still ours from an earlier enable or an earlier run: the user's settings
    // are the ones saved then, not the ones in place now.
    document["previous"] = previousOf(saved->previous);
    extra = saved->document;
  }
  // Giving our own endpoint back must never turn the proxy on.
  if (sameText(fromJson(document["previous"]["ProxyServer"]), server))
    document["previous"]["ProxyEnable"] = 0;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      if (key != "server" && key != "previous") document[key] = value;
    }
  }
  auto writingSessionProxySessionValue2 = settings.write(kProxySessionValue, fromUtf8(document.dump()));
  co_await writingSessionProxySessionValue2;

  std::exception_ptr failure;
  try {
    auto writingAppliedSettings = writeApplied(settings, server, bypass);
    co_await writingAppliedSettings;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      auto disablingTaskD = disableTask(d);
      co_await disablingTaskD;
    } catch (...) {
      // The write failure is what the caller needs to see.
    }
    std::rethrow_exception(failure);
  }
  d->appliedServer = server;
  d->appliedBypass = bypass;
}

bool isLoopbackEndpoint(const QString& server, int port) {
  const QString normalized = server.trimmed().toLower();
  const QString suffix = QLatin1Char(':') + QString::number(port);
  return normalized == QStringLiteral("127.0.0.1") + suffix ||
         normalized == QStringLiteral("localhost") + suffix || normalized == QStringLiteral("[::1]") + suffix;
}

QCoro::Task<> recoverTask(std::shared_ptr<State> d) {
  ProxySettingsBackend& settings = *d->settings;
  Batch look(settings);
  auto readingSavedStateSettings3 = readSavedState(settings);
  const std::optional<SavedState> saved = co_await readingSavedStateSettings3;
  if (saved) {
    auto disablingTaskD2 = disableTask(d);
    co_await disablingTaskD2;
    co_return;
  }
  auto readingServerProxyServerValue3 = settings.read(kProxyServerValue);
  const ProxySettingValue server = co_await readingServerProxyServerValue3;
  auto readingEnableProxyEnableValue3 = settings.read(kProxyEnableValue);
  const ProxySettingValue enabled = co_await readingEnableProxyEnableValue3;
  look.end();  // the probe takes time; what follows must see the settings afresh
  const QString* text = textOf(server);
  if (!isInteger(enabled, 1) || text == nullptr) co_return;

  if (!isLoopbackEndpoint(*text, d->port)) co_return;

  // Someone may serve this port now; then the setting is theirs to keep.
  auto checkingListener = d->hasListener(d->port);
  const bool served = co_await checkingListener;
  if (served) co_return;
  Batch repair(settings);
  auto readingServerNow = settings.read(kProxyServerValue);
  const ProxySettingValue serverNow = co_await readingServerNow;
  if (!sameText(serverNow, *text)) co_return;
  auto writingEnableProxyEnableValue3 = settings.write(kProxyEnableValue, qint64{0});
  co_await writingEnableProxyEnableValue3;
  auto notifying3 = settings.notify();
  co_await notifying3;
}

QCoro::Task<> verifyTask(std::shared_ptr<State> d, bool repair) {
  if (!d->appliedServer) co_return;
  ProxySettingsBackend& settings = *d->settings;
  const QString server = *d->appliedServer;
  const QString bypass = d->appliedBypass.value_or(QString());
  Batch batch(settings);

  auto readingServerProxyServerValue4 = settings.read(kProxyServerValue);
  const ProxySettingValue current = co_await readingServerProxyServerValue4;
  if (const QString* text = textOf(current); text != nullptr && !text->isEmpty() && *text != server) {
    throw ConnectionHealthException::systemProxyTakenOver();
  }
  auto readingEnableProxyEnableValue4 = settings.read(kProxyEnableValue);
  const ProxySettingValue enabled = co_await readingEnableProxyEnableValue4;
  auto readingOverrideProxyOverrideValue2 = settings.read(kProxyOverrideValue);
  const ProxySettingValue override = co_await readingOverrideProxyOverrideValue2;
  if (isInteger(enabled, 1) && sameText(current, server) && sameText(override, bypass)) co_return;
  if (!repair) throw ConnectionHealthException::systemProxyLapsed();

  auto writingAppliedSettings2 = writeApplied(settings, server, bypass);
  co_await writingAppliedSettings2;
  batch.end();  // the check after the repair reads what really holds
  auto verifying = verifyTask(d, false);
  co_await verifying;
}

}  // namespace

WindowsSystemProxy::WindowsSystemProxy(std::shared_ptr<ProxySettingsBackend> settings, int port,
                                       ListenerProbe hasListener, QObject* parent)
    : SystemProxy(parent), m_state(std::make_shared<State>()) {
  m_state->settings = std::move(settings);
  m_state->port = port;
  m_state->hasListener =
      hasListener ? std::move(hasListener) : [](int p) { return hasLoopbackListener(p, Clock::system()); };
  ProgramEnd::atEnd(this, [this] { restoreBeforeExit(); });
}

void WindowsSystemProxy::restoreBeforeExit() {
  if (!m_state->appliedServer) return;
  ConnectionLog& log = ConnectionLog::instance();
  const QString category = QStringLiteral("shutdown");
  log.record(LogLevel::Warning, category,
             QStringLiteral("The system proxy is still ours at exit: giving the previous settings back"));
  const SharedResult<> restoring = disable();
  ProgramEnd::waitFor(restoring, std::chrono::milliseconds(kExitRestoreLimitMs));
  if (!restoring.isDone()) {
    log.record(LogLevel::Error, category,
               QStringLiteral("The previous system proxy settings were not back within %1 ms")
                   .arg(kExitRestoreLimitMs));
  } else if (restoring.isFailed()) {
    log.record(LogLevel::Error, category,
               QStringLiteral("The previous system proxy settings could not be given back: ") +
                   errorText(restoring.error()));
  } else {
    log.record(LogLevel::Info, category, QStringLiteral("The previous system proxy settings are back"));
  }
}

WindowsSystemProxy::~WindowsSystemProxy() = default;

SharedResult<> WindowsSystemProxy::enable(const QString& host, int port) {
  const auto enabling = m_state->chain.run([d = m_state, host, port] { return enableTask(d, host, port); });
  enabling.onDone([d = m_state] {
    if (d->appliedServer && d->shutdownDelay) d->shutdownDelay->hold();
  });
  return enabling;
}

SharedResult<> WindowsSystemProxy::disable() {
  const auto disabling = m_state->chain.run([d = m_state] { return disableTask(d); });
  disabling.onDone([d = m_state] {
    // Let go only once the settings are back, or when an enable came after.
    if (!d->appliedServer && d->shutdownDelay) d->shutdownDelay->release();
  });
  return disabling;
}

void WindowsSystemProxy::setShutdownDelay(std::shared_ptr<ShutdownDelay> delay) {
  if (m_state->shutdownDelay) disconnect(m_state->shutdownDelay.get(), nullptr, this, nullptr);
  m_state->shutdownDelay = std::move(delay);
  if (!m_state->shutdownDelay) return;
  connect(m_state->shutdownDelay.get(), &ShutdownDelay::shutdownComing, this, [this] {
    if (m_state->appliedServer) {
      disable();
    } else {
      m_state->shutdownDelay->release();
    }
  });
  if (m_state->appliedServer) m_state->shutdownDelay->hold();
}

SharedResult<> WindowsSystemProxy::recoverStaleProxy() {
  return m_state->chain.run([d = m_state] { return recoverTask(d); });
}

SharedResult<> WindowsSystemProxy::verifyApplied(bool repair) {
  return m_state->chain.run([d = m_state, repair] { return verifyTask(d, repair); });
}

int WindowsSystemProxy::port() const { return m_state->port; }

std::optional<QString> WindowsSystemProxy::appliedServer() const { return m_state->appliedServer; }

std::optional<QString> WindowsSystemProxy::appliedBypassList() const { return m_state->appliedBypass; }

QString WindowsSystemProxy::bypassList() {
  return QStringLiteral(
      "localhost;127.0.0.1;::1;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;169.254.0.0/16;<local>");
}

std::optional<QString> WindowsSystemProxy::unavailableReason() const {
  return m_unavailable ? m_unavailable() : std::nullopt;
}

}  // namespace zelk
