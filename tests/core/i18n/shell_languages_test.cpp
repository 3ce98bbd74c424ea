#include <QApplication>
#include <QTest>

#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "app/shell/tarno_app.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/storage_providers.h"
#include "tests/app/shell/shell_fixture.h"
#include "ui/widgets/feature_help_button.h"

namespace zelk {
namespace {

class ShellLanguages : public test::ShellFixture {};

// The shell (sidebar, status card, a page) and the help dialog in the
// languages whose scripts differ most, for people to look at; Arabic also lays
// the shell out right to left.
TEST_F(ShellLanguages, ScreenshotsInSixScripts) {
  for (const char* code : {"ar", "th", "hi", "ja", "ru", "de"}) {
    const QString language = QString::fromLatin1(code);
    test::settle(appStorageProvider(services).setLocale(language));
    TarnoApp app(services);
    ASSERT_EQ(app.language(), language);
    EXPECT_EQ(QGuiApplication::layoutDirection(),
              language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    test::settle(routerProvider(services).go("/nodes?tab=subscriptions"));
    showAndSettle(app, QSize(1280, 720));
    finishPageFade(*app.shell());
    saveScreenshot(app, QStringLiteral("shell_") + language);

    QWidget page;
    DesktopLocaleScope::set(&page, language);
    page.setAutoFillBackground(true);
    auto* help = new FeatureHelpButton(FeatureHelpTopic::policy, &page);
    help->move(16, 16);
    showAndSettle(page, QSize(900, 640));
    QTest::mouseClick(help, Qt::LeftButton);
    test::drainEvents();
    auto* sheet = page.findChild<FeatureHelpDialog*>();
    ASSERT_TRUE(sheet != nullptr && sheet->isVisible());
    saveScreenshot(page, QStringLiteral("help_dialog_") + language);
    test::settle(routerProvider(services).go("/home"));
  }
  AppI18n::setActiveLanguage(QStringLiteral("en"));
}

}  // namespace
}  // namespace zelk
