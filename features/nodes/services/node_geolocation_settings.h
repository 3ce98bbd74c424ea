#pragma once

#include <memory>

#include <QString>

#include "core/base/shared_result.h"
#include "core/storage/box.h"
#include "features/nodes/services/node_country_resolver.h"

namespace zelk {

// The geolocation services' base addresses in the "settings" box, the
// shipped public services when absent; stored empty, the country lookup sends
// nothing.
class NodeGeolocationSettings {
 public:
  static constexpr const char* kPrimaryBaseUrl = "node_geo_primary_base_url";
  static constexpr const char* kFallbackBaseUrl = "node_geo_fallback_base_url";

  explicit NodeGeolocationSettings(std::shared_ptr<Box> settings) : m_box(std::move(settings)) {}

  QString primaryBaseUrl() const;
  SharedResult<> setPrimaryBaseUrl(const QString& url);
  QString fallbackBaseUrl() const;
  SharedResult<> setFallbackBaseUrl(const QString& url);

  NodeGeolocationServices services() const { return {primaryBaseUrl(), fallbackBaseUrl()}; }

 private:
  QString readText(const char* key) const;
  SharedResult<> writeText(const char* key, const QString& value);

  std::shared_ptr<Box> m_box;
};

}  // namespace zelk
