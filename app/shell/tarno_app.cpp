#include "app/shell/tarno_app.h"

#include <QLocale>
#include <QVBoxLayout>

#include "app/placeholders/placeholders.h"
#include "ui/services/neighbour_services.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "core/i18n/ui_language.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_locale_scope.h"
#include "app/pages/nodes_page_wiring.h"
#include "features/update/views/automatic_update_check_view.h"

namespace zelk {

TarnoApp::TarnoApp(ServiceContainer& services, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("tarnoApp"));
  setWindowTitle(QStringLiteral("Zelk"));
  // Watching the catalog keeps it alive for the whole run.
  services.get<app::FreeSubscriptionCatalogService>();
  Router& router = routerProvider(services);

  UiLanguage& language = services.get<UiLanguage>();
  applyLanguage(language.language());
  connect(&language.provider(), &AppLanguageProvider::languageResolved, this, &TarnoApp::applyLanguage);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_shell = new DesktopShell(services, router);
  layout->addWidget(createFreeOnboardingHost(
      services, &router, [&router](const QString& location) { router.go(location); },
      AutomaticUpdateCheck::create(services, m_shell), this));
}

void TarnoApp::applyLanguage(const QString& language) {
  m_language = language;
  AppI18n::setActiveLanguage(language);
  // The toolkit's own texts follow too (Latin has none of its own: English).
  QLocale::setDefault(AppI18n::localeFor(language));
  DesktopLocaleScope::set(this, language);
}

}  // namespace zelk
