#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "platform/proxy_settings_backend.h"
#include "platform/shutdown_delay.h"

namespace zelk {

// The proxy settings of this system: the current user's registry on Windows;
// on Linux the desktop's settings where they can be reached, else a file of
// ours in `appSupportFolder`.
std::shared_ptr<ProxySettingsBackend> createPlatformProxySettings(const QString& appSupportFolder);

// Why this desktop offers no system proxy we can set, in the current
// language; none where it does (Windows, GNOME, KDE Plasma). Read from the
// environment at each call.
std::optional<QString> systemProxyUnavailableReason();

// What holds the system's shut-down back while our proxy is applied; none
// where the system offers nothing of the kind.
std::shared_ptr<ShutdownDelay> createPlatformShutdownDelay();

}  // namespace zelk
