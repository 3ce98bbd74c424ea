#include "app/startup/app_entry.h"

#include <QApplication>
#include <QLocale>
#include <QVBoxLayout>

#include "app/placeholders/placeholders.h"
#include "app/startup/desktop_startup.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "core/storage/app_folders.h"
#include "engine/binary_messenger.h"
#include "engine/engine_api.h"
#include "free_subscriptions/onboarding/onboarding_translation.h"
#include "platform/launch/launch_at_startup.h"
#include "ui/services/app_assets.h"
#include "ui/theme/theme.h"
#include "ui/window/main_window.h"
#include "ui/window/qt_window_facility.h"

namespace zelk {

bool startApplication(engine::EngineApi& engine) {
  // Process-wide, like the window they stand for.
  static QtWindowFacility facility(engine.window());
  static QtDisplayList displays;
  return startApplication(engine, facility, displays);
}

bool startApplication(engine::EngineApi& engine, WindowFacility& facility, DisplayList& displays) {
  QWidget* window = engine.window();
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (window == nullptr || app == nullptr) return false;

  // Whatever happens later, the log's last lines reach the disk before the
  // process ends.
  ConnectionLog::instance().writeOutAtProgramEnd();

  AppTheme::dark().apply(*app);
  installOnboardingTranslation();
  AppI18n::setActiveLanguage(AppI18n::fromPlatformLocale(QLocale::system()));
  // The toolkit's own texts stay in US English until the root view applies the UI language.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  setAppAssetFolder(engine.assetFolder());

  installMainWindowEnvironment({&facility, &displays, &Clock::system(), &engine.messenger()});

  StartupEnvironment environment;
  for (const std::string& argument : engine.arguments())
    environment.arguments.append(QString::fromStdString(argument));
  environment.documentsFolder = [] { return AppFolders::documents(); };
  environment.executablePath = QCoreApplication::applicationFilePath();
  environment.clock = &Clock::system();
  environment.window = &facility;
  environment.displays = &displays;
  environment.launchAtStartup = &platformLaunchAtStartup();
  environment.messenger = &engine.messenger();

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new DesktopStartup([environment] { return _initializeApplication(environment); },
                                       [environment] { return showStartupFailureWindow(environment); },
                                       Clock::system(), window));
  return true;
}

}  // namespace zelk
