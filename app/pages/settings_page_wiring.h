#pragma once

#include <QWidget>

#include "core/base/service_container.h"
#include "features/settings/screens/settings_screen.h"
#include "features/settings/views/settings_page_context.h"

namespace zelk {

// The settings page over the application's services.
SettingsScreen* createSettingsScreen(ServiceContainer& services, QWidget* parent = nullptr);
// The context over the application's services, for the page and its dialogs.
SettingsPageContext settingsPageContext(ServiceContainer& services);

}  // namespace zelk
