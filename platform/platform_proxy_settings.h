#pragma once

#include <memory>

#include <QString>

#include "platform/proxy_settings_backend.h"

namespace zelk {

// The proxy settings of this system: the current user's registry on Windows;
// on Linux the desktop's settings where they can be reached, else a file of
// ours in `appSupportFolder`.
std::shared_ptr<ProxySettingsBackend> createPlatformProxySettings(const QString& appSupportFolder);

}  // namespace zelk
