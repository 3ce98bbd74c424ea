/*
 * Checks the sidebar, its status card and the root view around them, with real widgets over the
 * fixture's services. The sidebar tests change the lists, the language or the layout direction and
 * read labels, the router's location or grabbed images. The card tests push a whole model with
 * vm->set() and read child widgets by object name right after it, without running the event loop,
 * so the card has to follow the model synchronously. The screenshot tests build complete views,
 * let them settle and pass them to the shared image check.
 */
#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>

#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "app/shell/sidebar.h"
#include "app/shell/sidebar_status_card.h"
#include "app/shell/tarno_app.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/ui_language.h"
#include "core/storage/storage_providers.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/support/mirrored_painting.h"
#include "ui/widgets/overflow_tooltip_text.h"

namespace zelk {
namespace {

using app::MihomoStatus;

class SidebarTest : public test::ShellFixture {};

TEST_F(SidebarTest, TheFreeImportItemShowsOnlyWhileThereIsNothingToConnectThrough) {
  Router& router = routerProvider(services);
  Sidebar sidebar(services, router);
  // The item needs a loaded node list and both lists empty. The first and last case hold the same
  // values but differ in history: one sidebar lives through all of them, so the last shows that
  // the item comes back after it was hidden.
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
    // The flag goes in before the lists, so by the last setEntries() call all three values of the
    // case are in place.
    nodes->loadedFlag = c.loaded;
    // QList(count, value) repeats one entry count times; a count of 0 gives the empty list.
    subscriptions->setEntries(QList<app::OutletEntry>(c.subscriptions, app::OutletEntry{1, "s"}));
    nodes->setEntries(QList<app::OutletEntry>(c.nodes, app::OutletEntry{2, "n"}));
    EXPECT_EQ(sidebar.freeImportVisible(), c.shown) << c.name;
  }
}

TEST_F(SidebarTest, EntriesAreLabelledInTheViewsLanguage) {
  Router& router = routerProvider(services);
  QWidget root;
  // The language is set on the parent before the sidebar is built, so the sidebar has to take it
  // from the widget above it.
  DesktopLocaleScope::set(&root, "zh");
  auto* sidebar = new Sidebar(services, router, &root);
  auto* section = sidebar->findChild<QLabel*>("navSection:section.common");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->text(), QString::fromUtf8("常用"));
  auto* deployment = sidebar->findChild<QAbstractButton*>("navEntry:/deployment");
  ASSERT_NE(deployment, nullptr);
  EXPECT_EQ(deployment->text(), QString::fromUtf8("部署"));
  // The labels found above are read again after the switch, so the sidebar must change their text
  // in place; replacing the widgets would leave these pointers dangling.
  DesktopLocaleScope::set(&root, "en");
  EXPECT_EQ(section->text(), QStringLiteral("General"));
  EXPECT_EQ(sidebar->findChild<QAbstractButton*>("navEntry:/settings")->text(), QStringLiteral("Settings"));
  EXPECT_EQ(sidebar->findChild<QAbstractButton*>("navEntry:/promotion")->text(), QStringLiteral("Promo"));
}

TEST_F(SidebarTest, ClickingEntriesAndTheCardNavigates) {
  Router& router = routerProvider(services);
  Sidebar sidebar(services, router);
  // A click hands back no result to settle, so the test drains the event loop before it reads the
  // location.
  sidebar.findChild<QAbstractButton*>("navEntry:/traffic")->click();
  test::drainEvents();
  EXPECT_EQ(router.location().path, QStringLiteral("/traffic"));
  // The card's signal is emitted directly, which tests the sidebar's connection to it without a
  // mouse event.
  emit sidebar.statusCard()->clicked();
  test::drainEvents();
  EXPECT_EQ(router.location().path, QStringLiteral("/home"));
}

// Entries place their icon and name themselves: in Arabic the icon leads
// from the right and the name follows it; the free-import item's text too.
TEST_F(SidebarTest, EntriesReadFromTheRightInArabic) {
  Router& router = routerProvider(services);
  // The lists are empty, but the free-import item stays hidden while the nodes count as loading,
  // and its picture is needed below.
  nodes->loadedFlag = true;
  // Builds a new sidebar for each direction, with the application's and the widget's direction
  // both set, and returns the picture of one named child.
  const auto entry = [&](Qt::LayoutDirection direction, const char* name) {
    const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
    QGuiApplication::setLayoutDirection(direction);
    Sidebar sidebar(services, router);
    sidebar.setLayoutDirection(direction);
    sidebar.resize(220, 760);
    sidebar.show();
    test::drainEvents();
    auto* widget = sidebar.findChild<QWidget*>(QString::fromLatin1(name));
    // A child that is not found gives a null image, which the assertion on the left-to-right
    // picture catches instead of a null pointer being used.
    const QImage image = widget != nullptr ? widget->grab().toImage() : QImage();
    // The direction belongs to the whole application, so it is put back before the next picture or
    // test.
    QGuiApplication::setLayoutDirection(before);
    return image;
  };
  for (const char* name : {"navEntry:/traffic", "freeImportItem"}) {
    SCOPED_TRACE(name);
    const QImage leftToRight = entry(Qt::LeftToRight, name);
    ASSERT_FALSE(leftToRight.isNull());
    EXPECT_EQ(test::mirroringFaults(leftToRight, entry(Qt::RightToLeft, name)), QStringList());
  }
}

TEST(FormatConnectedTime, TwoDigitsEachAndHoursBeyondADay) {
  EXPECT_EQ(formatConnectedTime(std::chrono::seconds(0)), QStringLiteral("00:00:00"));
  // These are 11229 seconds: 3 hours, 7 minutes and 9 seconds, each padded to two digits. Hours do
  // not roll over into days, so the next value reads 100 hours.
  EXPECT_EQ(formatConnectedTime(std::chrono::seconds(3 * 3600 + 7 * 60 + 9)), QStringLiteral("03:07:09"));
  EXPECT_EQ(formatConnectedTime(std::chrono::seconds(100 * 3600 + 59)), QStringLiteral("100:00:59"));
}

class StatusCardTest : public test::ShellFixture {};

TEST_F(StatusCardTest, ShowsTheStatusLabelsAndTheExitRow) {
  SidebarStatusCard card(services);
  card.resize(134, 120);
  auto label = [&] { return card.findChild<OverflowTooltipText*>("statusLabel")->text(); };
  auto headline = [&] { return card.findChild<QLabel*>("statusHeadline")->text(); };
  auto footer = [&] { return card.findChild<QLabel*>("statusFooter")->text(); };
  // The card is never shown in this test, so isVisible() would be false for every child;
  // isHidden() tells whether the card itself hid the row.
  auto exitRow = [&] { return !card.findChild<QWidget*>("exitRow")->isHidden(); };

  // The model's fields in order are the status, the time the connection began, the exit's name,
  // its country code, whether it is a group and, where given, the reason of a failure.
  vm->set({MihomoStatus::recovering, std::nullopt, "Tokyo", "JP", false});
  EXPECT_EQ(label(), QStringLiteral("Recovering"));
  EXPECT_EQ(headline(), QStringLiteral("Interrupted"));
  EXPECT_EQ(footer(), QStringLiteral("Retrying automatically"));
  // The model has an exit name here and still no row; further down a connected model with an empty
  // name has none either. The row needs both.
  EXPECT_FALSE(exitRow());
  // QColor ignores the top byte of a plain QRgb value and is opaque, so only 5A6478 takes part in
  // the comparison.
  EXPECT_EQ(SidebarStatusCard::statusColor(MihomoStatus::recovering), QColor(0xFF5A6478));

  vm->set({MihomoStatus::connected, clock.now(), "Group A", "", true});
  EXPECT_EQ(label(), QStringLiteral("Connected"));
  EXPECT_EQ(headline(), QStringLiteral("Online"));
  EXPECT_TRUE(exitRow());
  EXPECT_NE(card.findChild<QLabel*>("groupIcon"), nullptr);
  // findChild() also finds hidden children, so for a group the flag must be absent, not merely
  // hidden.
  EXPECT_EQ(card.findChild<QWidget*>("countryFlag"), nullptr);
  EXPECT_EQ(footer(), QStringLiteral("⏱ 00:00:00"));

  // The clock advances every second, also while nothing else changes.
  clock.advance(Millis(61000));
  // 61000 ms are one minute and one second. No model is set in between, so the footer has to
  // follow the fake clock by itself.
  EXPECT_EQ(footer(), QStringLiteral("⏱ 00:01:01"));

  vm->set({MihomoStatus::connected, clock.now(), "", "JP", false});
  EXPECT_FALSE(exitRow()) << "an empty exit name has no row";
  vm->set({MihomoStatus::error, std::nullopt, "", "", false});
  EXPECT_EQ(label(), QStringLiteral("Error"));
  EXPECT_EQ(headline(), QStringLiteral("Stopped"));
  EXPECT_EQ(footer(), QStringLiteral("Click to reconnect from Home"));
  EXPECT_EQ(SidebarStatusCard::statusColor(MihomoStatus::error), QColor(0xFFEF4444));
}

// The reason of a failure stays on the card after its notice is gone: one
// line, the whole text in the tooltip and for screen readers. While the
// chosen node does not answer the card never says "Online".
TEST_F(StatusCardTest, TheReasonStaysOnTheCard) {
  SidebarStatusCard card(services);
  card.resize(134, 160);
  auto* reason = card.findChild<OverflowTooltipText*>("statusReason");
  auto headline = [&] { return card.findChild<QLabel*>("statusHeadline")->text(); };
  ASSERT_NE(reason, nullptr);

  vm->set({MihomoStatus::connected, clock.now(), "Tokyo 01", "JP", false});
  EXPECT_TRUE(reason->isHidden());
  EXPECT_EQ(headline(), QStringLiteral("Online"));

  const QString refused = QStringLiteral(
      "The proxy core rejected the connection settings: proxies[0]: Tokyo 01: dial fail.invalid");
  vm->set({MihomoStatus::error, std::nullopt, "Tokyo 01", "JP", false, refused});
  EXPECT_FALSE(reason->isHidden());
  EXPECT_EQ(reason->text(), refused);
  EXPECT_EQ(reason->accessibleDescription(), refused);
  EXPECT_EQ(reason->shownTooltip(), refused);

  // The status is the same as in the first model and only the reason is new, so the headline must
  // depend on the reason as well as on the status.
  vm->set({MihomoStatus::connected, clock.now(), "Tokyo 01", "JP", false, "Tokyo 01 is not answering"});
  EXPECT_NE(headline(), QStringLiteral("Online"));
  EXPECT_EQ(reason->text(), QStringLiteral("Tokyo 01 is not answering"));

  vm->set({MihomoStatus::disconnected, std::nullopt, "", "", false});
  EXPECT_TRUE(reason->isHidden()) << "a disconnect ends it";
}

// Which changes of the model bring up a notice: a connection that was up and
// then fails, never a failed connect (its action tells the user already).
TEST_F(StatusCardTest, FailuresOfARunningConnectionBringANotice) {
  using Vm = app::StatusCardVm;
  const Vm connected{MihomoStatus::connected, std::nullopt, "HK", "", false};
  const Vm connecting{MihomoStatus::connecting, std::nullopt, "HK", "", false};
  const Vm dead{MihomoStatus::recovering, std::nullopt, "HK", "", false, "HK is not answering"};
  const Vm exited{
      MihomoStatus::recovering, std::nullopt, "HK", "", false, "The proxy core stopped unexpectedly"};
  const Vm gaveUp{MihomoStatus::error, std::nullopt, "HK", "", false, "HK is not answering"};
  // The status stays connected here; the reason alone makes this model a failure.
  const Vm unanswered{MihomoStatus::connected, std::nullopt, "HK", "", false, "HK is not answering"};
  const Vm refused{MihomoStatus::error, std::nullopt, "HK", "", false, "refused"};
  // After a connection was up, a new status or a new reason is enough for a notice. From `dead` to
  // `exited` only the text changes, from `dead` to `gaveUp` only the status, and both give one;
  // `dead` to `dead` changes neither and stays silent. `connecting` to `refused` has a reason too,
  // but nothing was up before it.
  struct Case {
    const char* name;
    Vm before;
    Vm after;
    const char* notice;  // null: none
  } cases[] = {
      {"the node stops answering", connected, dead, "HK is not answering"},
      {"the core exits while recovering", dead, exited, "The proxy core stopped unexpectedly"},
      {"the same failure again", dead, dead, nullptr},
      {"the monitor gives up", dead, gaveUp, "HK is not answering"},
      {"the check after connecting", connected, unanswered, "HK is not answering"},
      {"a failed connect", connecting, refused, nullptr},
      {"recovered", dead, connected, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QString> notice = SidebarStatusCard::failureNotice(c.before, c.after);
    if (c.notice) {
      ASSERT_TRUE(notice.has_value());
      EXPECT_EQ(*notice, QString::fromUtf8(c.notice));
    } else {
      EXPECT_FALSE(notice.has_value()) << notice.value_or(QString()).toStdString();
    }
  }
}

// Each line of the card says something of its own and fits the sidebar's
// column, in the languages with the longest and the widest texts.
TEST_F(StatusCardTest, TheLinesDifferAndFitTheColumn) {
  for (const char* language : {"en", "zh", "ar", "de"}) {
    QWidget root;
    DesktopLocaleScope::set(&root, QString::fromLatin1(language));
    // The card belongs to root and goes with it at the end of the pass, so each language gets a
    // card of its own.
    auto* card = new SidebarStatusCard(services, &root);
    auto* label = card->findChild<OverflowTooltipText*>("statusLabel");
    auto* headline = card->findChild<QLabel*>("statusHeadline");
    for (const MihomoStatus status :
         {MihomoStatus::disconnected, MihomoStatus::connecting, MihomoStatus::connected,
          MihomoStatus::recovering, MihomoStatus::disconnecting, MihomoStatus::error}) {
      SCOPED_TRACE(testing::Message() << language << " status " << int(status));
      vm->set({status, clock.now(), "Tokyo 01", "JP", false});
      // The texts change with each status and may wrap differently, so the height for the fixed
      // width of 134 is worked out again after every vm->set().
      card->setGeometry(0, 0, 134, card->layout()->totalHeightForWidth(134));
      root.resize(150, card->height());
      // Nothing is shown and no events run here, so the layout is applied by hand; otherwise the
      // children could still have the geometry of the previous status when they are measured.
      card->layout()->activate();
      EXPECT_NE(label->text(), headline->text());
      // The label has to fit uncut on its line, while the headline may wrap and is measured word
      // by word below.
      EXPECT_FALSE(label->isCut()) << label->text().toStdString();
      // What is left for text is the card's contents width less the layout's left and right
      // margins.
      const int room = card->contentsRect().width() - card->layout()->contentsMargins().left() -
                       card->layout()->contentsMargins().right();
      // The headline wraps at spaces: each of its words must fit.
      for (const QString& word : headline->text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        EXPECT_LE(QFontMetrics(headline->font()).horizontalAdvance(word), room) << word.toStdString();
      }
    }
  }
}

TEST_F(StatusCardTest, Screenshots) {
  // Connection times are set back from the fake clock, which stands still, so the footers are the
  // same on every run: 3725 seconds ago reads 01:02:05, and 59 seconds ago 00:00:59.
  struct Shot {
    const char* name;
    app::StatusCardVm vm;
  } shots[] = {
      {"status_card_connected",
       {MihomoStatus::connected, clock.now() - std::chrono::seconds(3725), "Tokyo 01", "JP", false}},
      {"status_card_connected_group",
       {MihomoStatus::connected, clock.now() - std::chrono::seconds(59), "Streaming group", "", true}},
      {"status_card_error", {MihomoStatus::error, std::nullopt, "", "", false}},
      {"status_card_disconnected", {MihomoStatus::disconnected, std::nullopt, "", "", false}},
      {"status_card_recovering", {MihomoStatus::recovering, std::nullopt, "Tokyo 01", "JP", false}},
      {"status_card_node_not_answering",
       {MihomoStatus::recovering, std::nullopt, "Tokyo 01", "JP", false, "Tokyo 01 is not answering"}},
      {"status_card_refused",
       {MihomoStatus::error, std::nullopt, "Tokyo 01", "JP", false,
        "The proxy core rejected the connection settings: proxies[0]: Tokyo 01: dial fail.invalid"}},
  };
  for (const Shot& shot : shots) {
    QWidget frame;
    frame.setAutoFillBackground(true);
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, QColor(0xFF05070D));
    frame.setPalette(palette);
    auto* card = new SidebarStatusCard(services, &frame);
    vm->set(shot.vm);
    // The model is set before the card is measured, since a reason or a longer text changes the
    // height the card needs.
    card->setGeometry(8, 8, 134, card->layout()->totalHeightForWidth(134));
    // The frame leaves 8 pixels on each side of the card: 8 + 134 + 8 = 150 across, and 16 more
    // than the card's height.
    showAndSettle(frame, QSize(150, card->height() + 16));
    saveScreenshot(frame, QString::fromLatin1(shot.name));
  }
}

class ShellScreenshots : public test::ShellFixture {};

TEST_F(ShellScreenshots, TheShellInEnglishAndChinese) {
  for (const char* language : {"en", "zh"}) {
    // The language is stored before the app is built, so this covers the language read at start;
    // the test below changes it while the app is running.
    test::settle(appStorageProvider(services).setLocale(QString::fromLatin1(language)));
    TarnoApp app(services);
    EXPECT_EQ(app.language(), QString::fromLatin1(language));
    test::settle(routerProvider(services).go("/nodes?tab=subscriptions"));
    showAndSettle(app, QSize(1280, 720));
    // Without this the picture could catch the page in the middle of its fade.
    finishPageFade(*app.shell());
    saveScreenshot(app, QStringLiteral("shell_") + QString::fromLatin1(language));
    // The router lives in the container and outlasts this pass's app, so it is sent home for the
    // next language to start from the same place.
    test::settle(routerProvider(services).go("/home"));
  }
}

TEST_F(ShellScreenshots, TheRootViewFollowsTheStoredLanguage) {
  TarnoApp app(services);
  test::settle(appStorageProvider(services).setLocale("zh"));
  EXPECT_EQ(app.language(), QStringLiteral("zh"));
  EXPECT_EQ(DesktopLocaleScope::of(app.shell()), QStringLiteral("zh"));
  // The entry is looked up once and read after both switches, so it must be relabelled in place.
  auto* entry = app.shell()->sidebar()->findChild<QAbstractButton*>("navEntry:/home");
  EXPECT_EQ(entry->text(), QString::fromUtf8("首页"));
  test::settle(appStorageProvider(services).setLocale("en"));
  EXPECT_EQ(entry->text(), QStringLiteral("Home"));
}

}  // namespace
}  // namespace zelk
