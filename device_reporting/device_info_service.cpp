#include "device_reporting/device_info_service.h"

#include <QHostInfo>
#include <QSysInfo>

#include "core/api/os_version.h"
#include "core/api/platform_words.h"
#include "core/diagnostics/diagnostics.h"

namespace zelk {

DeviceFacts DeviceFacts::current() {
  DeviceFacts facts;
  facts.hostName = QHostInfo::localHostName();
  const QString product = QSysInfo::prettyProductName();
  facts.model =
      product.isEmpty() || product == QLatin1String("Unknown") ? QString::fromLatin1(kPlatformKey) : product;
  facts.osVersion = osVersionText();
  facts.runtimeVersion = QSysInfo::buildAbi() + QLatin1Char(' ') + QSysInfo::currentCpuArchitecture();
  facts.appVersion = QString::fromLatin1(kAppVersion);
  facts.buildNumber = applicationBuildNumber();
  return facts;
}

DeviceInfoService::DeviceInfoService(DeviceIdReader deviceId, FactsReader facts)
    : m_deviceId(std::move(deviceId)), m_facts(std::move(facts)) {}

QString DeviceInfoService::archFrom(const QString& versionText) {
  const QString text = versionText.toLower();
  if (text.contains(QLatin1String("arm64")) || text.contains(QLatin1String("aarch64")))
    return QStringLiteral("arm64");
  if (text.contains(QLatin1String("x64")) || text.contains(QLatin1String("x86_64")))
    return QStringLiteral("x86_64");
  return QStringLiteral("unknown");
}

QCoro::Task<nlohmann::ordered_json> DeviceInfoService::buildPayload() {
  // The facts are read before the wait: the service may be disposed by the
  // time the id arrives, and nothing of it is touched after.
  const DeviceFacts facts = m_facts();
  SharedResult<QString> reading = m_deviceId();
  const QString deviceId = co_await reading;
  const std::string id = deviceId.toStdString();
  nlohmann::ordered_json record{
      {"platform", kPlatformKey},
      {"device_id", id},
      {"install_id", id},
      {"device_name", facts.hostName.toStdString()},
      {"model", (facts.model.isEmpty() ? QString::fromLatin1(kPlatformKey) : facts.model).toStdString()},
      {"os_version", facts.osVersion.toStdString()},
      {"arch", archFrom(facts.runtimeVersion).toStdString()},
      {"app_version",
       (facts.appVersion.isEmpty() ? QStringLiteral("0.0.0") : facts.appVersion).toStdString()},
      {"build_number", facts.buildNumber.toStdString()},
  };
  co_return record;
}

}  // namespace zelk
