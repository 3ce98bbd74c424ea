#include "features/nodes/services/node_geolocation_settings.h"

#include "core/storage/app_storage.h"
#include "core/storage/shipped_settings.h"

namespace zelk {

QString NodeGeolocationSettings::readText(const char* key) const {
  const auto value = m_box->get(key);
  if (!value || value->isNull()) return shippedSetting(QString::fromLatin1(key)).value_or(QString());
  if (!value->isText()) storage_detail::wrongKind(QString::fromLatin1(key), *value, "text");
  return value->asString().trimmed();
}

SharedResult<> NodeGeolocationSettings::writeText(const char* key, const QString& value) {
  // An empty text is kept: it turns the lookup off, where an absent key
  // would bring the shipped service back.
  return m_box->put(key, value.trimmed());
}

QString NodeGeolocationSettings::primaryBaseUrl() const { return readText(kPrimaryBaseUrl); }
SharedResult<> NodeGeolocationSettings::setPrimaryBaseUrl(const QString& url) {
  return writeText(kPrimaryBaseUrl, url);
}
QString NodeGeolocationSettings::fallbackBaseUrl() const { return readText(kFallbackBaseUrl); }
SharedResult<> NodeGeolocationSettings::setFallbackBaseUrl(const QString& url) {
  return writeText(kFallbackBaseUrl, url);
}

}  // namespace zelk
