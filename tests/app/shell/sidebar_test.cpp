#include <QAbstractButton>
#include <QLabel>
#include <QLayout>

#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "app/shell/sidebar.h"
#include "app/shell/sidebar_status_card.h"
#include "app/shell/tarno_app.h"
#include "core/i18n/ui_language.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/storage_providers.h"
#include "tests/app/shell/shell_fixture.h"

namespace zelk {
namespace {

using app::MihomoStatus;

class SidebarTest : public test::ShellFixture {};

TEST_F(SidebarTest, TheFreeImportItemShowsOnlyWhileThereIsNothingToConnectThrough) {
  Router& router = routerProvider(services);
  Sidebar sidebar(services, router);
  struct Case {
    const char* name;
    bool loaded;
    int nodes;
    int subscriptions;
    bool shown;
  } cases[] = {
      {"nothing at all", true, 0, 0, true},
      {"the node list still loading", false, 0, 0, false},
      {"one node", true, 1, 0, false},
      {"one subscription without nodes", true, 0, 1, false},
      {"the last node and subscription deleted", true, 0, 0, true},
  };
  for (const Case& c : cases) {
    nodes->loadedFlag = c.loaded;
    subscriptions->setEntries(QList<app::OutletEntry>(c.subscriptions, app::OutletEntry{1, "s"}));
    nodes->setEntries(QList<app::OutletEntry>(c.nodes, app::OutletEntry{2, "n"}));
    EXPECT_EQ(sidebar.freeImportVisible(), c.shown) << c.name;
  }
}

TEST_F(SidebarTest, EntriesAreLabelledInTheViewsLanguage) {
  Router& router = routerProvider(services);
  QWidget root;
  DesktopLocaleScope::set(&root, "zh");
  auto* sidebar = new Sidebar(services, router, &root);
  auto* section = sidebar->findChild<QLabel*>("navSection:section.common");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->text(), QString::fromUtf8("常用"));
  auto* deployment = sidebar->findChild<QAbstractButton*>("navEntry:/deployment");
  ASSERT_NE(deployment, nullptr);
  EXPECT_EQ(deployment->text(), QString::fromUtf8("部署"));
  DesktopLocaleScope::set(&root, "en");
  EXPECT_EQ(section->text(), QStringLiteral("General"));
  EXPECT_EQ(sidebar->findChild<QAbstractButton*>("navEntry:/settings")->text(), QStringLiteral("Settings"));
  EXPECT_EQ(sidebar->findChild<QAbstractButton*>("navEntry:/promotion")->text(), QStringLiteral("Promo"));
}

TEST_F(SidebarTest, ClickingEntriesAndTheCardNavigates) {
  Router& router = routerProvider(services);
  Sidebar sidebar(services, router);
  sidebar.findChild<QAbstractButton*>("navEntry:/traffic")->click();
  test::drainEvents();
  EXPECT_EQ(router.location().path, QStringLiteral("/traffic"));
  emit sidebar.statusCard()->clicked();
  test::drainEvents();
  EXPECT_EQ(router.location().path, QStringLiteral("/home"));
}

TEST(FormatDuration, TwoDigitsEachAndHoursBeyondADay) {
  EXPECT_EQ(formatDuration(std::chrono::seconds(0)), QStringLiteral("00:00:00"));
  EXPECT_EQ(formatDuration(std::chrono::seconds(3 * 3600 + 7 * 60 + 9)), QStringLiteral("03:07:09"));
  EXPECT_EQ(formatDuration(std::chrono::seconds(100 * 3600 + 59)), QStringLiteral("100:00:59"));
}

class StatusCardTest : public test::ShellFixture {};

TEST_F(StatusCardTest, ShowsTheStatusLabelsAndTheExitRow) {
  SidebarStatusCard card(services);
  card.resize(134, 120);
  auto label = [&] { return card.findChild<OverflowTooltipText*>("statusLabel")->text(); };
  auto headline = [&] { return card.findChild<QLabel*>("statusHeadline")->text(); };
  auto footer = [&] { return card.findChild<QLabel*>("statusFooter")->text(); };
  auto exitRow = [&] { return !card.findChild<QWidget*>("exitRow")->isHidden(); };

  vm->set({MihomoStatus::recovering, std::nullopt, "Tokyo", "JP", false});
  EXPECT_EQ(label(), QStringLiteral("Connection interrupted, recovering"));
  EXPECT_EQ(headline(), label());
  EXPECT_EQ(footer(), QStringLiteral("Click to connect from Home"));
  EXPECT_FALSE(exitRow());
  EXPECT_EQ(SidebarStatusCard::statusColor(MihomoStatus::recovering), QColor(0xFF5A6478));

  vm->set({MihomoStatus::connected, clock.now(), "Group A", "", true});
  EXPECT_EQ(label(), QStringLiteral("Connected · Secure"));
  EXPECT_EQ(headline(), QStringLiteral("Online"));
  EXPECT_TRUE(exitRow());
  EXPECT_NE(card.findChild<QLabel*>("groupIcon"), nullptr);
  EXPECT_EQ(card.findChild<QWidget*>("countryFlag"), nullptr);
  EXPECT_EQ(footer(), QStringLiteral("⏱ 00:00:00"));

  // The clock advances every second, also while nothing else changes.
  clock.advance(Millis(61000));
  EXPECT_EQ(footer(), QStringLiteral("⏱ 00:01:01"));

  vm->set({MihomoStatus::connected, clock.now(), "", "JP", false});
  EXPECT_FALSE(exitRow()) << "an empty exit name has no row";
  vm->set({MihomoStatus::error, std::nullopt, "", "", false});
  EXPECT_EQ(headline(), QStringLiteral("Error"));
  EXPECT_EQ(SidebarStatusCard::statusColor(MihomoStatus::error), QColor(0xFFEF4444));
}

TEST_F(StatusCardTest, Screenshots) {
  struct Shot {
    const char* name;
    app::DashboardVm vm;
  } shots[] = {
      {"status_card_connected",
       {MihomoStatus::connected, clock.now() - std::chrono::seconds(3725), "Tokyo 01", "JP", false}},
      {"status_card_connected_group",
       {MihomoStatus::connected, clock.now() - std::chrono::seconds(59), "Streaming group", "", true}},
      {"status_card_error", {MihomoStatus::error, std::nullopt, "", "", false}},
      {"status_card_disconnected", {MihomoStatus::disconnected, std::nullopt, "", "", false}},
      {"status_card_recovering", {MihomoStatus::recovering, std::nullopt, "Tokyo 01", "JP", false}},
  };
  for (const Shot& shot : shots) {
    QWidget frame;
    frame.setAutoFillBackground(true);
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, QColor(0xFF05070D));
    frame.setPalette(palette);
    auto* card = new SidebarStatusCard(services, &frame);
    vm->set(shot.vm);
    card->setGeometry(8, 8, 134, card->layout()->totalHeightForWidth(134));
    showAndSettle(frame, QSize(150, card->height() + 16));
    saveScreenshot(frame, QString::fromLatin1(shot.name));
  }
}

class ShellScreenshots : public test::ShellFixture {};

TEST_F(ShellScreenshots, TheShellInEnglishAndChinese) {
  for (const char* language : {"en", "zh"}) {
    test::settle(appStorageProvider(services).setLocale(QString::fromLatin1(language)));
    TarnoApp app(services);
    EXPECT_EQ(app.language(), QString::fromLatin1(language));
    test::settle(routerProvider(services).go("/nodes?tab=subscriptions"));
    showAndSettle(app, QSize(1280, 720));
    QTest::qWait(300);  // the page fade
    saveScreenshot(app, QStringLiteral("shell_") + QString::fromLatin1(language));
    test::settle(routerProvider(services).go("/home"));
  }
}

TEST_F(ShellScreenshots, TheRootViewFollowsTheStoredLanguage) {
  TarnoApp app(services);
  test::settle(appStorageProvider(services).setLocale("zh"));
  EXPECT_EQ(app.language(), QStringLiteral("zh"));
  EXPECT_EQ(DesktopLocaleScope::of(app.shell()), QStringLiteral("zh"));
  auto* entry = app.shell()->sidebar()->findChild<QAbstractButton*>("navEntry:/home");
  EXPECT_EQ(entry->text(), QString::fromUtf8("首页"));
  test::settle(appStorageProvider(services).setLocale("en"));
  EXPECT_EQ(entry->text(), QStringLiteral("Home"));
}

}  // namespace
}  // namespace zelk
