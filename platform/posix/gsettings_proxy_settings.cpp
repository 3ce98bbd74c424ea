#include "platform/posix/gsettings_proxy_settings.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/base/text.h"
#include "platform/posix/gvariant_text.h"
#include "platform/posix/program_run.h"

namespace zelk {

namespace {

using nlohmann::ordered_json;
using Endpoint = GSettingsProxySettings::Endpoint;
using DesktopState = GSettingsProxySettings::DesktopState;

constexpr Millis kGSettingsRunLimit{10000};
// A std::array: GCC 12 cannot keep a plain array range in a coroutine frame.
constexpr std::array<const char*, 3> kSchemes = {"http", "https", "socks"};

template <typename State>
auto& endpointOf(State& state, const QString& scheme) {
  if (scheme == QLatin1String("https")) return state.https;
  if (scheme == QLatin1String("socks")) return state.socks;
  return state.http;
}

QString formatEndpoint(const Endpoint& endpoint) {
  const QString host = endpoint.host.contains(QLatin1Char(':')) && !endpoint.host.startsWith(QLatin1Char('['))
                           ? QLatin1Char('[') + endpoint.host + QLatin1Char(']')
                           : endpoint.host;
  return host + QLatin1Char(':') + QString::number(endpoint.port);
}

Endpoint parseEndpoint(const QString& text) {
  const QString trimmed = text.trimmed();
  const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
  bool ok = false;
  const int port = colon > 0 ? trimmed.mid(colon + 1).toInt(&ok) : 0;
  if (!ok || port < 0 || port > 65535) {
    throw std::invalid_argument("not a proxy address: " + toUtf8(text));
  }
  QString host = trimmed.left(colon);
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
    host = host.mid(1, host.size() - 2);
  return {host, port};
}

ProxySettingValue serverOf(const DesktopState& state) {
  const Endpoint* endpoints[] = {&state.http, &state.https, &state.socks};
  if (state.http.host.isEmpty() && state.https.host.isEmpty() && state.socks.host.isEmpty()) return {};
  if (state.http == state.https && state.http == state.socks) return formatEndpoint(state.http);
  QStringList parts;
  for (int i = 0; i < 3; ++i) {
    if (!endpoints[i]->host.isEmpty()) {
      parts << QLatin1String(kSchemes[i]) + QLatin1Char('=') + formatEndpoint(*endpoints[i]);
    }
  }
  return parts.join(QLatin1Char(';'));
}

void setServer(DesktopState& state, const ProxySettingValue& value) {
  const QString* text = textOf(value);
  state.http = state.https = state.socks = Endpoint{};
  if (text == nullptr || text->trimmed().isEmpty()) return;
  if (!text->contains(QLatin1Char('='))) {
    state.http = state.https = state.socks = parseEndpoint(*text);
    return;
  }
  for (const QString& part : text->split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    const QString scheme = part.left(eq).trimmed().toLower();
    if (eq < 0) throw std::invalid_argument("not a proxy address: " + toUtf8(part));
    // The desktop has no slot for other schemes (ftp among them).
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
        scheme == QLatin1String("socks")) {
      endpointOf(state, scheme) = parseEndpoint(part.mid(eq + 1));
    }
  }
}

bool isMode(const QString& mode) {
  return mode == QLatin1String("none") || mode == QLatin1String("manual") || mode == QLatin1String("auto");
}

ordered_json toJson(const DesktopState& state) {
  ordered_json json = ordered_json::object();
  json["mode"] = toUtf8(state.mode);
  json["autoconfig-url"] = toUtf8(state.autoconfigUrl);
  ordered_json hosts = ordered_json::array();
  for (const QString& host : state.ignoreHosts) hosts.push_back(toUtf8(host));
  json["ignore-hosts"] = std::move(hosts);
  for (const char* scheme : kSchemes) {
    const Endpoint& endpoint = endpointOf(state, QLatin1String(scheme));
    json[scheme] = ordered_json{{"host", toUtf8(endpoint.host)}, {"port", endpoint.port}};
  }
  return json;
}

// Fills in the members the saved JSON holds with the right kinds; the rest keep `base`.
DesktopState fromJson(const ordered_json& json, DesktopState base) {
  if (auto it = json.find("mode");
      it != json.end() && it->is_string() && isMode(fromUtf8(it->get<std::string>()))) {
    base.mode = fromUtf8(it->get<std::string>());
  }
  if (auto it = json.find("autoconfig-url"); it != json.end() && it->is_string()) {
    base.autoconfigUrl = fromUtf8(it->get<std::string>());
  }
  if (auto it = json.find("ignore-hosts"); it != json.end() && it->is_array()) {
    QStringList hosts;
    for (const auto& host : *it) {
      if (host.is_string()) hosts << fromUtf8(host.get<std::string>());
    }
    base.ignoreHosts = hosts;
  }
  for (const char* scheme : kSchemes) {
    const auto it = json.find(scheme);
    if (it == json.end() || !it->is_object()) continue;
    Endpoint& endpoint = endpointOf(base, QLatin1String(scheme));
    if (auto host = it->find("host"); host != it->end() && host->is_string()) {
      endpoint.host = fromUtf8(host->get<std::string>());
    }
    if (auto port = it->find("port"); port != it->end() && port->is_number_integer()) {
      const auto value = port->get<qint64>();
      if (value >= 0 && value <= 65535) endpoint.port = static_cast<int>(value);
    }
  }
  return base;
}

}  // namespace

GSettingsProxySettings::GSettingsProxySettings(QString program, std::shared_ptr<FileProxySettings> ownValues)
    : m_program(std::move(program)), m_ownValues(std::move(ownValues)) {}

QCoro::Task<QString> GSettingsProxySettings::run(QStringList arguments) {
  auto runningProgram = runProgram(m_program, std::move(arguments), kGSettingsRunLimit);
  const ProgramRun run = co_await runningProgram;
  if (!run.finished) {
    const std::string reason = run.startFailed ? "could not start" : "did not finish";
    throw std::runtime_error("gsettings " + reason + ": " + toUtf8(run.errorString));
  }
  const QString output = QString::fromUtf8(run.output);
  const QString errors = QString::fromUtf8(run.errors).trimmed();
  if (!run.normalExit || run.exitCode != 0) {
    throw std::runtime_error("gsettings failed: " + toUtf8(errors));
  }
  // Without a reachable settings store gsettings still exits with 0 and only
  // warns that the change was not kept; a lost change is a failure.
  if (errors.contains(QLatin1String("failed to commit")) ||
      errors.contains(QLatin1String("'memory' GSettings"))) {
    throw std::runtime_error("gsettings could not keep the change: " + toUtf8(errors));
  }
  co_return output;
}

void GSettingsProxySettings::endBatch() {
  if (m_batchDepth > 0 && --m_batchDepth == 0) m_snapshot.reset();
}

QCoro::Task<DesktopState> GSettingsProxySettings::readDesktop() {
  // Returned as const: QCoro moves from a co_returned non-const lvalue.
  if (m_batchDepth > 0 && m_snapshot) co_return std::as_const(*m_snapshot);
  // Arguments are built outside the co_await: GCC 12 miscompiles braced lists there.
  const QStringList arguments = QStringList() << QStringLiteral("list-recursively") << schema();
  auto runningArguments = run(arguments);
  const QString listing = co_await runningArguments;
  DesktopState state;
  for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const qsizetype first = line.indexOf(QLatin1Char(' '));
    const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char(' '), first + 1);
    if (second < 0) continue;
    const QString id = line.left(first);
    const QString key = line.mid(first + 1, second - first - 1);
    const QString value = line.mid(second + 1);
    if (id == schema()) {
      if (key == QLatin1String("mode")) state.mode = gvariant::parseString(value).value_or(QString());
      if (key == QLatin1String("autoconfig-url")) {
        state.autoconfigUrl = gvariant::parseString(value).value_or(QString());
      }
      if (key == QLatin1String("ignore-hosts")) {
        state.ignoreHosts = gvariant::parseStringArray(value).value_or(QStringList());
      }
      continue;
    }
    for (const char* scheme : kSchemes) {
      if (id != schema() + QLatin1Char('.') + QLatin1String(scheme)) continue;
      Endpoint& endpoint = endpointOf(state, QLatin1String(scheme));
      if (key == QLatin1String("host")) endpoint.host = gvariant::parseString(value).value_or(QString());
      if (key == QLatin1String("port")) endpoint.port = gvariant::parseInt(value).value_or(0);
    }
  }
  if (m_batchDepth > 0) m_snapshot = state;
  co_return state;
}

QCoro::Task<> GSettingsProxySettings::set(QString schemaId, QString key, QString value) {
  const QStringList arguments = QStringList() << QStringLiteral("set") << schemaId << key << value;
  auto runningArguments2 = run(arguments);
  co_await runningArguments2;
}

QCoro::Task<> GSettingsProxySettings::apply(const DesktopState& current, const DesktopState& wanted) {
  // A failed set leaves the keys in an unknown state: the next read looks again.
  m_snapshot.reset();
  // Leaving the manual mode goes first and entering it last, so that the
  // desktop never uses a half-written manual proxy.
  const bool modeChanges = current.mode != wanted.mode && isMode(wanted.mode);
  if (modeChanges && wanted.mode != QLatin1String("manual")) {
    auto settingSchema = set(schema(), QStringLiteral("mode"), gvariant::quote(wanted.mode));
    co_await settingSchema;
  }
  if (current.autoconfigUrl != wanted.autoconfigUrl) {
    auto settingSchema2 = set(schema(), QStringLiteral("autoconfig-url"), gvariant::quote(wanted.autoconfigUrl));
    co_await settingSchema2;
  }
  if (current.ignoreHosts != wanted.ignoreHosts) {
    auto settingSchema3 = set(schema(), QStringLiteral("ignore-hosts"), gvariant::stringArray(wanted.ignoreHosts));
    co_await settingSchema3;
  }
  for (const char* scheme : kSchemes) {
    const QString child = schema() + QLatin1Char('.') + QLatin1String(scheme);
    const Endpoint& from = endpointOf(current, QLatin1String(scheme));
    const Endpoint& to = endpointOf(wanted, QLatin1String(scheme));
    if (from.host != to.host) {
      auto settingChild = set(child, QStringLiteral("host"), gvariant::quote(to.host));
      co_await settingChild;
    }
    if (from.port != to.port) {
      auto settingChild2 = set(child, QStringLiteral("port"), QString::number(to.port));
      co_await settingChild2;
    }
  }
  if (modeChanges && wanted.mode == QLatin1String("manual")) {
    auto settingSchema4 = set(schema(), QStringLiteral("mode"), gvariant::quote(wanted.mode));
    co_await settingSchema4;
  }
  if (m_batchDepth > 0) m_snapshot = wanted;
}

QCoro::Task<ProxySettingValue> GSettingsProxySettings::read(QString name) {
  if (name == kProxyEnableValue) {
    auto readingDesktop = readDesktop();
    const DesktopState state = co_await readingDesktop;
    co_return qint64{state.mode == QLatin1String("manual") ? 1 : 0};
  }
  if (name == kProxyServerValue) {
    auto readingDesktop2 = readDesktop();
    const DesktopState state = co_await readingDesktop2;
    co_return serverOf(state);
  }
  if (name == kProxyOverrideValue) {
    auto readingDesktop3 = readDesktop();
    const DesktopState state = co_await readingDesktop3;
    co_return state.ignoreHosts.join(QLatin1Char(';'));
  }
  co_return m_ownValues->readNow(name);
}

QCoro::Task<> GSettingsProxySettings::write(QString name, ProxySettingValue value) {
  if (name != kProxyEnableValue && name != kProxyServerValue && name != kProxyOverrideValue) {
    m_ownValues->writeNow(name, value);
    co_return;
  }
  auto readingDesktop4 = readDesktop();
  const DesktopState current = co_await readingDesktop4;
  DesktopState wanted = current;
  if (name == kProxyEnableValue) {
    const qint64* on = integerOf(value);
    if (on != nullptr && *on != 0) {
      wanted.mode = QStringLiteral("manual");
    } else if (current.mode == QLatin1String("manual")) {
      // The value only speaks of the manual proxy; an automatic configuration stays.
      wanted.mode = QStringLiteral("none");
    }
  } else if (name == kProxyServerValue) {
    setServer(wanted, value);
  } else {
    const QString* text = textOf(value);
    wanted.ignoreHosts.clear();
    if (text != nullptr) {
      for (const QString& host : text->split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!host.trimmed().isEmpty()) wanted.ignoreHosts << host.trimmed();
      }
    }
  }
  auto applyingCurrent = apply(current, wanted);
  co_await applyingCurrent;
}

QCoro::Task<ordered_json> GSettingsProxySettings::captureExtraState() {
  ordered_json extra = ordered_json::object();
  auto readingDesktop5 = readDesktop();
  const DesktopState state = co_await readingDesktop5;
  extra["desktop"] = toJson(state);
  co_return extra;
}

QCoro::Task<> GSettingsProxySettings::restoreExtraState(ordered_json savedState, bool proxyTurnedOff) {
  const auto saved = savedState.find("desktop");
  if (saved == savedState.end() || !saved->is_object()) co_return;
  auto readingDesktop6 = readDesktop();
  const DesktopState current = co_await readingDesktop6;
  DesktopState wanted = fromJson(*saved, current);
  if (proxyTurnedOff) {
    // The user switched our proxy off meanwhile: their mode choice stands.
    wanted.mode = current.mode;
    wanted.autoconfigUrl = current.autoconfigUrl;
  } else if (wanted.mode == QLatin1String("manual")) {
    // A manual proxy that pointed at our own endpoint is given back switched off.
    const auto previous = savedState.find("previous");
    if (previous != savedState.end() && previous->is_object()) {
      const auto enabled = previous->find("ProxyEnable");
      if (enabled != previous->end() && enabled->is_number_integer() && enabled->get<qint64>() == 0) {
        wanted.mode = QStringLiteral("none");
      }
    }
  }
  auto applyingCurrent2 = apply(current, wanted);
  co_await applyingCurrent2;
}

}  // namespace zelk
