#include "core/storage/app_storage.h"

#include "core/storage/shipped_settings.h"

#include <algorithm>
#include <cmath>

namespace zelk {

namespace {

constexpr const char* kMihomoApiPort = "mihomo_api_port";
constexpr const char* kMihomoMixedPort = "mihomo_mixed_port";
constexpr const char* kProxyListeners = "proxy_listeners_v1";
constexpr const char* kLastNodeId = "last_node_id";
constexpr const char* kLastNodeGroupId = "last_node_group_id";
constexpr const char* kLastPolicyId = "last_policy_id";
constexpr const char* kFrontProxyByOutbound = "front_proxy_by_outbound";
constexpr const char* kLocale = "locale";

constexpr int kDefaultApiPort = 9090;
constexpr int kDefaultMixedPort = 7890;
constexpr const char* kDefaultLocale = "system";

// The text form of a stored value, as a front proxy entry is read when it is
// not a number.
QString textOf(const BoxValue& value) {
  if (value.isText()) return value.asString();
  if (value.isInt()) return QString::number(value.asInt());
  if (value.isDouble()) return QString::number(value.asDouble());
  if (value.isBool()) return value.asBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (value.isNull()) return QStringLiteral("null");
  return QString::fromStdString(value.toJson().dump());
}

// A front proxy entry as a node id: numbers are truncated, anything else is
// read as decimal text; absent when neither works.
std::optional<std::int64_t> frontProxyId(const BoxValue& value) {
  if (value.isInt()) return value.asInt();
  if (value.isDouble()) {
    const double d = std::trunc(value.asDouble());
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  bool ok = false;
  const qlonglong parsed = textOf(value).trimmed().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return parsed;
}

}  // namespace

namespace storage_detail {
void wrongKind(const QString& key, const BoxValue& value, const char* expected) {
  throw BoxTypeError("settings key \"" + key.toStdString() + "\" holds a " +
                     BoxValue::kindName(value.kind()) + ", not a " + expected);
}
}  // namespace storage_detail

constexpr AppStorage::BoolSetting kSystemProxyEnabled{"system_proxy_enabled", true};
constexpr AppStorage::BoolSetting kTunEnabled{"tun_enabled", false};
constexpr AppStorage::BoolSetting kKillSwitch{"kill_switch", false};
constexpr AppStorage::BoolSetting kLaunchAtStartup{"launch_at_startup", false};
constexpr AppStorage::BoolSetting kStartMinimized{"start_minimized", false};
constexpr AppStorage::BoolSetting kAutoConnectOnStart{"auto_connect_on_start", false};
constexpr AppStorage::BoolSetting kCloseToTray{"close_to_tray", true};
constexpr AppStorage::BoolSetting kAutoCheckUpdate{"auto_check_update", true};
constexpr AppStorage::BoolSetting kAutoDownloadUpdate{"auto_download_update", false};
constexpr AppStorage::BoolSetting kFloatingWindowEnabled{"floating_window_enabled", false};
constexpr AppStorage::BoolSetting kProcessRulesEnabled{"process_rules_enabled", false};

AppStorage::AppStorage(std::shared_ptr<Box> settings) : m_box(std::move(settings)) {}

bool AppStorage::readBool(const BoolSetting& setting) const {
  const auto value = m_box->get(setting.key);
  if (!value) return setting.fallback;
  if (!value->isBool()) storage_detail::wrongKind(QString::fromLatin1(setting.key), *value, "boolean");
  return value->asBool();
}

SharedResult<> AppStorage::writeBool(const BoolSetting& setting, bool value) {
  return m_box->put(setting.key, value);
}

int AppStorage::readPort(const char* key, int fallback) const {
  const auto value = m_box->get(key);
  if (!value) return fallback;
  const QString name = QString::fromLatin1(key);
  if (!value->isInt()) storage_detail::wrongKind(name, *value, "integer");
  const std::int64_t n = value->asInt();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    storage_detail::wrongKind(name, *value, "integer in range");
  }
  return static_cast<int>(n);
}

std::optional<std::int64_t> AppStorage::readId(const char* key) const {
  return get<std::int64_t>(QString::fromLatin1(key));
}

SharedResult<> AppStorage::writeId(const char* key, std::optional<std::int64_t> id) {
  if (!id) return m_box->deleteKey(key);
  return m_box->put(key, *id);
}

bool AppStorage::systemProxyEnabled() const { return readBool(kSystemProxyEnabled); }
SharedResult<> AppStorage::setSystemProxyEnabled(bool enabled) {
  return writeBool(kSystemProxyEnabled, enabled);
}
bool AppStorage::tunEnabled() const { return readBool(kTunEnabled); }
SharedResult<> AppStorage::setTunEnabled(bool enabled) { return writeBool(kTunEnabled, enabled); }
bool AppStorage::killSwitch() const { return readBool(kKillSwitch); }
SharedResult<> AppStorage::setKillSwitch(bool enabled) { return writeBool(kKillSwitch, enabled); }

int AppStorage::mihomoApiPort() const { return readPort(kMihomoApiPort, kDefaultApiPort); }
int AppStorage::mihomoMixedPort() const { return readPort(kMihomoMixedPort, kDefaultMixedPort); }
SharedResult<> AppStorage::setMihomoMixedPort(int port) { return m_box->put(kMihomoMixedPort, port); }

ProxyListenerSettings AppStorage::proxyListeners() const {
  const auto value = m_box->get(kProxyListeners);
  return ProxyListenerSettings::fromJson(value ? value->toJson() : nlohmann::ordered_json());
}

SharedResult<> AppStorage::setProxyListeners(const ProxyListenerSettings& settings) {
  return m_box->put(kProxyListeners, BoxValue::fromJson(settings.toJson()));
}

std::optional<std::int64_t> AppStorage::lastNodeId() const { return readId(kLastNodeId); }
SharedResult<> AppStorage::setLastNodeId(std::optional<std::int64_t> id) { return writeId(kLastNodeId, id); }
std::optional<std::int64_t> AppStorage::lastNodeGroupId() const { return readId(kLastNodeGroupId); }
SharedResult<> AppStorage::setLastNodeGroupId(std::optional<std::int64_t> id) {
  return writeId(kLastNodeGroupId, id);
}
std::optional<std::int64_t> AppStorage::lastPolicyId() const { return readId(kLastPolicyId); }
SharedResult<> AppStorage::setLastPolicyId(std::optional<std::int64_t> id) {
  return writeId(kLastPolicyId, id);
}

std::optional<std::int64_t> AppStorage::frontProxyNodeId(const QString& outbound) const {
  const auto stored = m_box->get(kFrontProxyByOutbound);
  if (!stored) return std::nullopt;
  const BoxValue* entry = stored->find(outbound.toStdString());
  if (entry == nullptr) return std::nullopt;
  return frontProxyId(*entry);
}

SharedResult<> AppStorage::setFrontProxyNodeId(const QString& outbound, std::optional<std::int64_t> id) {
  BoxMap fresh;
  const auto upsert = [&fresh](const std::string& key, std::optional<std::int64_t> value) {
    auto it =
        std::find_if(fresh.begin(), fresh.end(), [&](const BoxMapEntry& e) { return e.key.asText() == key; });
    if (!value) {
      if (it != fresh.end()) fresh.erase(it);
    } else if (it != fresh.end()) {
      it->value = *value;
    } else {
      fresh.push_back({BoxValue(key), BoxValue(*value)});
    }
  };
  const auto stored = m_box->get(kFrontProxyByOutbound);
  if (stored && stored->isMap()) {
    for (const auto& entry : stored->asMap()) {
      const auto id = frontProxyId(entry.value);
      if (id) upsert(textOf(entry.key).toStdString(), id);
    }
  }
  upsert(outbound.toStdString(), id);
  return m_box->put(kFrontProxyByOutbound, BoxValue(std::move(fresh)));
}

bool AppStorage::launchAtStartup() const { return readBool(kLaunchAtStartup); }
SharedResult<> AppStorage::setLaunchAtStartup(bool enabled) { return writeBool(kLaunchAtStartup, enabled); }
bool AppStorage::startMinimized() const { return readBool(kStartMinimized); }
SharedResult<> AppStorage::setStartMinimized(bool enabled) { return writeBool(kStartMinimized, enabled); }
bool AppStorage::autoConnectOnStart() const { return readBool(kAutoConnectOnStart); }
SharedResult<> AppStorage::setAutoConnectOnStart(bool enabled) {
  return writeBool(kAutoConnectOnStart, enabled);
}
bool AppStorage::closeToTray() const { return readBool(kCloseToTray); }
SharedResult<> AppStorage::setCloseToTray(bool enabled) { return writeBool(kCloseToTray, enabled); }
bool AppStorage::autoCheckUpdate() const { return readBool(kAutoCheckUpdate); }
SharedResult<> AppStorage::setAutoCheckUpdate(bool enabled) { return writeBool(kAutoCheckUpdate, enabled); }
bool AppStorage::autoDownloadUpdate() const { return readBool(kAutoDownloadUpdate); }
SharedResult<> AppStorage::setAutoDownloadUpdate(bool enabled) {
  return writeBool(kAutoDownloadUpdate, enabled);
}
bool AppStorage::floatingWindowEnabled() const { return readBool(kFloatingWindowEnabled); }
SharedResult<> AppStorage::setFloatingWindowEnabled(bool enabled) {
  return writeBool(kFloatingWindowEnabled, enabled);
}
bool AppStorage::processRulesEnabled() const { return readBool(kProcessRulesEnabled); }
SharedResult<> AppStorage::setProcessRulesEnabled(bool enabled) {
  return writeBool(kProcessRulesEnabled, enabled);
}

QString AppStorage::locale() const {
  const auto value = m_box->get(kLocale);
  if (!value) return QString::fromLatin1(kDefaultLocale);
  if (!value->isText()) storage_detail::wrongKind(QString::fromLatin1(kLocale), *value, "text");
  return value->asString();
}

SharedResult<> AppStorage::setLocale(const QString& locale) { return m_box->put(kLocale, locale); }

SharedResult<> AppStorage::remove(const QString& key) { return m_box->deleteKey(key); }

QString AppStorage::configuredText(const QString& key) const {
  if (const std::optional<QString> stored = get<QString>(key)) return *stored;
  return shippedSetting(key).value_or(QString());
}

}  // namespace zelk
