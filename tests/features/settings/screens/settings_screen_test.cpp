/*
 * Tests the settings page through its widgets, from the whole page down to its tabs and the
 * connection log dialog. The fixture gives its tests a storage box, a connection log, a fake clock
 * and fake startup and connection services, and hands them to the screen through context(). A test
 * usually arranges stored values or fake answers, calls build(), acts on a widget, waits for the
 * save to end and then checks widget, storage and notice. Values meant for the first display must
 * be set before build(). A few tests call static helpers without the fixture.
 */
#include <deque>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "features/settings/screens/settings_screen.h"
#include "features/settings/services/startup_registration_service.h"
#include "features/settings/views/about_tab.h"
#include "features/settings/views/account_tab.h"
#include "features/settings/views/connection_logs_dialog.h"
#include "features/settings/views/logs_tab.h"
#include "features/settings/views/network_tab.h"
#include "features/settings/views/startup_tab.h"
#include "features/settings/views/update_tab.h"
#include "platform/launch/launch_at_startup.h"
#include "platform/launch/posix/xdg_autostart.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/support/language_direction.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "ui/services/neighbour_services.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"
#include "ui/widgets/setting_switch.h"

namespace zelk {
namespace {

// The controller the kill switch reaches; records each call, fails on demand.
class FakeController final : public app::DesktopConnectionController {
 public:
  SharedResult<> connect() override { return SharedResult<>::completed(); }
  SharedResult<> disconnect() override { return SharedResult<>::completed(); }
  SharedResult<> selectNode(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> selectNodeGroup(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> selectPolicy(const app::OutletEntry&) override { return SharedResult<>::completed(); }
  SharedResult<> setSystemProxyEnabled(bool) override { return SharedResult<>::completed(); }
  // Records the call before deciding, so a refused change also appears in calls. A set failure
  // becomes an exception whose text the page is expected to show unaltered.
  SharedResult<> setKillSwitchEnabled(bool enabled) override {
    calls.append(enabled);
    if (failure)
      return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error(failure->toStdString())));
    return SharedResult<>::completed();
  }
  QList<bool> calls;
  std::optional<QString> failure;
};

// The login entry of a test: answers as told, or waits until the test answers.
class FakeStartup final : public StartupRegistrationService {
 public:
  // The order decides: a queued result goes first, then failReads, then the state, and reads
  // counts the call whichever way it ends. A queued result may still be open, which holds the page
  // in its reading state.
  SharedResult<bool> isEnabled() override {
    ++reads;
    if (!pendingReads.empty()) {
      SharedResult<bool> next = pendingReads.front();
      pendingReads.pop_front();
      return next;
    }
    if (failReads) return failed("registry unavailable");
    // With disagree the query reports the opposite of state: after an enable that set state to
    // true it says false, as a system that dropped the entry would.
    return SharedResult<bool>::completed(disagree ? !state : state);
  }
  SharedResult<bool> enable() override { return change(true); }
  SharedResult<bool> disable() override { return change(false); }

  // The state changes only on the last path. A set changeFailure fails the result, a false
  // changeResult completes with false, and both leave state as it was; the wish is recorded in
  // each case.
  SharedResult<bool> change(bool wished) {
    changes.append(wished);
    if (changeFailure) return failed(*changeFailure);
    if (!changeResult) return SharedResult<bool>::completed(false);
    state = wished;
    return SharedResult<bool>::completed(true);
  }
  static SharedResult<bool> failed(const QString& text) {
    return SharedResult<bool>::failed(std::make_exception_ptr(std::runtime_error(text.toStdString())));
  }

  bool state = false;
  bool disagree = false;
  bool failReads = false;
  bool changeResult = true;
  std::optional<QString> changeFailure;
  // Copies of a SharedResult refer to the same outcome, so a test keeps one, queues the other and
  // completes it later.
  std::deque<SharedResult<bool>> pendingReads;
  int reads = 0;
  QList<bool> changes;
};

class SettingsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    // The box is opened in the folder prepared here, and AppStorage is built on that box, so these
    // three steps keep their order.
    test::useBoxFolder(store);
    box = test::openBox(store, QStringLiteral("settings"));
    storage = std::make_unique<AppStorage>(box);
    logFolder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/logs");
    log = std::make_unique<ConnectionLog>([this] { return logFolder; }, clock);
    // The instant is 2026-12-11T14:45:07.123Z, which the export test expects in the suggested file
    // name.
    clock.setWallTime(WallTime(std::chrono::milliseconds(1'797'000'307'123)));
    window.resize(1100, 760);
    new QVBoxLayout(&window);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    // Put in place before any screen exists, so that notices raised by the page have a host to
    // appear in.
    NoticeHost::install(&window, clock);
    DesktopLocaleScope::set(&window, QStringLiteral("en"));
  }

  // Controller, chooser and links go in as callbacks that read the fixture's fields at the call,
  // so a test can replace them after the page is built; startup is a plain pointer and has to be
  // chosen before.
  SettingsPageContext context() {
    SettingsPageContext c;
    c.storage = storage.get();
    c.log = log.get();
    c.connectionController = [this]() -> app::DesktopConnectionController& { return *controller; };
    c.startup = &startup;
    c.openUrl = [this](const QUrl& url) {
      opened.append(url);
      return openAnswer;
    };
    c.chooseSaveFile = [this](QWidget*, const QString& suggested, const QString& filter) {
      suggestedNames.append(suggested);
      filters.append(filter);
      // Returns a copy of the shared result, so completing chooser later also answers the page
      // that is waiting.
      return chooser;
    };
    c.aboutLinks = [this] { return links; };
    c.clock = &clock;
    return c;
  }

  // The window owns the new screen; the pointer kept here only refers to it. Draining events lets
  // work queued by the construction finish before the test looks.
  SettingsScreen* build() {
    screen = new SettingsScreen(context(), &window);
    window.layout()->addWidget(screen);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    test::drainEvents();
    return screen;
  }
  // Writes to the box directly, past AppStorage, so a test can store a value of a wrong kind or
  // change a setting behind the page's back.
  void put(const char* key, BoxValue value) {
    test::awaitResult(box->put(QString::fromLatin1(key), std::move(value)));
  }
  std::optional<BoxValue> stored(const char* key) const { return box->get(QString::fromLatin1(key)); }
  // Sets the locale and the layout direction and then drains events, so the page has been rebuilt
  // in the new language when this returns.
  void language(const char* code) {
    DesktopLocaleScope::set(&window, QString::fromLatin1(code));
    test::setLanguageDirection(window, QString::fromLatin1(code));
    test::drainEvents();
  }
  QString notice() const { return NoticeHost::of(&window)->currentText(); }
  // Notices show one at a time, so this repeats until the text is empty.
  void dismissNotices() {
    while (!notice().isEmpty()) NoticeHost::of(&window)->dismissCurrent();
  }
  template <typename T>
  T* child(const char* name) const {
    return window.findChild<T*>(QString::fromLatin1(name));
  }
  void shoot(QWidget& widget, const QString& name) {
    test::drainEvents();
    test::checkedScreenshot(widget, name);
  }
  // Gives the last open dialog, or null when none is open or it is of another type.
  ConnectionLogsDialog* openLogs() {
    QTest::mouseClick(child<QToolButton>("open-connection-logs"), Qt::LeftButton);
    test::drainEvents();
    const auto dialogs = ModalDialogHost::openIn(&window);
    return dialogs.isEmpty() ? nullptr : qobject_cast<ConnectionLogsDialog*>(dialogs.last()->dialog());
  }
  void closeDialogs() {
    for (ModalDialogHost* host : ModalDialogHost::openIn(&window)) host->close();
    test::drainEvents();
  }

  FakeClock clock;
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  QString logFolder;
  std::unique_ptr<ConnectionLog> log;
  FakeController firstController;
  FakeController* controller = &firstController;
  FakeStartup startup;
  QList<QUrl> opened;
  bool openAnswer = true;
  QStringList suggestedNames;
  QStringList filters;
  // Completed with no value stands for a cancelled save dialog, the default here.
  SharedResult<std::optional<QString>> chooser =
      SharedResult<std::optional<QString>>::completed(std::nullopt);
  AboutLinks links{QStringLiteral("zelk.example"), QStringLiteral("https://x.example/zelk"),
                   QStringLiteral("https://t.example/zelk"), QStringLiteral("hello@zelk.example")};
  // Declared after the services, so it is destroyed before them and takes the screen with it while
  // log, storage and startup still exist.
  QWidget window;
  SettingsScreen* screen = nullptr;
};

// ---- the page ----

TEST_F(SettingsScreenTest, ShowsTheGroupsInOrderAndFollowsTheLanguage) {
  build();
  EXPECT_EQ(child<DesktopToolbar>("pageToolbar")->titleText()->text(), QStringLiteral("Settings"));
  QStringList sections;
  // findChildren follows the object tree and not the positions on screen, which is why the tabs'
  // tops are compared separately below.
  for (SettingSection* section : screen->findChildren<SettingSection*>()) sections << section->title();
  EXPECT_EQ(sections, (QStringList{"Language & Interface", "Security", "Mihomo ports", "Logs",
                                   "Launch at startup", "Startup behavior", "Automatic updates",
                                   "GeoIP / GeoSite data", "Zelk client", "About"}));
  // In column order from top to bottom.
  QList<int> tops;
  for (QWidget* tab :
       {static_cast<QWidget*>(screen->accountTab()), static_cast<QWidget*>(screen->networkTab()),
        static_cast<QWidget*>(screen->logsTab()), static_cast<QWidget*>(screen->startupTab()),
        static_cast<QWidget*>(screen->updateTab()), static_cast<QWidget*>(screen->aboutTab())})
    tops << tab->y();
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));

  language("zh");
  EXPECT_EQ(child<DesktopToolbar>("pageToolbar")->titleText()->text(), QString::fromUtf8("设置"));
  EXPECT_EQ(child<SettingRow>("settings-language-row")->title(), QString::fromUtf8("显示语言"));
  EXPECT_EQ(child<SettingRow>("settings-connection-logs-row")->title(), QString::fromUtf8("连接日志"));
  language("de");
  EXPECT_EQ(child<DesktopToolbar>("pageToolbar")->titleText()->text(), QStringLiteral("Einstellungen"));
}

TEST_F(SettingsScreenTest, StoredSettingsOfTheWrongKindShowTheDefaults) {
  // Each value has a type the setting does not use, such as a text for the port; the page must
  // fall back to system, 7890, close to tray on and kill switch off, without failing to build.
  put("locale", BoxValue(std::int64_t(5)));
  put("mihomo_mixed_port", BoxValue(QStringLiteral("x")));
  put("close_to_tray", BoxValue(QStringLiteral("yes")));
  put("kill_switch", BoxValue(std::int64_t(1)));
  put("launch_at_startup", BoxValue(QStringLiteral("on")));
  put("maker_website_host", BoxValue(std::int64_t(3)));
  build();
  EXPECT_EQ(screen->accountTab()->languageDropdown()->value(),
            std::optional<QString>(QStringLiteral("system")));
  EXPECT_EQ(screen->networkTab()->portField()->text(), QStringLiteral("7890"));
  EXPECT_TRUE(screen->accountTab()->closeToTraySwitch()->shownValue());
  EXPECT_FALSE(screen->networkTab()->killSwitch()->shownValue());
}

// ---- account ----

TEST_F(SettingsScreenTest, LanguageLabelsFollowThePagesLanguage) {
  const AppLanguage english{QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("English")};
  const AppLanguage german{QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("German")};
  const AppLanguage russian{QStringLiteral("ru"), QString::fromUtf8("Русский"), QStringLiteral("Russian")};
  // The label is the language's own name, with its English name added after a slash where the
  // page's language is another one. On a Chinese page nothing is added, and English on the English
  // page stays single: German reads "Deutsch / German" in en but "Deutsch" in de and zh.
  const struct {
    const char* page;
    const AppLanguage& language;
    QString label;
  } cases[] = {
      {"zh", english, QStringLiteral("English")},
      {"zh", russian, QString::fromUtf8("Русский")},
      {"en", english, QStringLiteral("English")},
      {"en", german, QStringLiteral("Deutsch / German")},
      {"de", german, QStringLiteral("Deutsch")},
      {"de", english, QStringLiteral("English / English")},
      {"de", russian, QString::fromUtf8("Русский / Russian")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AccountTab::languageLabel(c.language, QString::fromLatin1(c.page)), c.label)
        << c.page << " " << c.language.code.toStdString();

  build();
  for (const char* page : {"en", "zh", "de"}) {
    language(page);
    auto* dropdown = screen->accountTab()->languageDropdown();
    QTest::mouseClick(dropdown, Qt::LeftButton);
    test::drainEvents();
    ASSERT_TRUE(dropdown->isMenuOpen());
    QStringList labels;
    // Row 0 is the system choice, so rows 0 to 16 are that and sixteen languages; the missing row
    // 17 proves the end of the menu.
    for (int i = 0; i < 17; ++i) {
      auto* row = dropdown->menu()->findChild<QWidget*>(QStringLiteral("desktop-dropdown-row-%1").arg(i));
      ASSERT_NE(row, nullptr) << i;
      labels << row->findChild<OverflowTooltipText*>()->text();
    }
    EXPECT_EQ(dropdown->menu()->findChild<QWidget*>(QStringLiteral("desktop-dropdown-row-17")), nullptr);
    const QString page8 = QString::fromLatin1(page);
    // The German wording is looked up through AppI18n and not written out, so this checks the
    // row's use of the translation and not its words.
    EXPECT_EQ(labels.first(), page8 == "zh"   ? QString::fromUtf8("跟随系统")
                              : page8 == "de" ? AppI18n::pick(QStringLiteral("System default"), page8,
                                                              QString::fromUtf8("跟随系统"))
                                              : QStringLiteral("System default"));
    EXPECT_EQ(labels.at(2), page8 == "de" ? QStringLiteral("English / English") : QStringLiteral("English"));
    EXPECT_EQ(labels.at(11), page8 == "zh" || page8 == "de" ? QStringLiteral("Deutsch")
                                                            : QStringLiteral("Deutsch / German"));
    EXPECT_LE(dropdown->menu()->height(), AccountTab::kLanguageMenuHeight);
    EXPECT_EQ(dropdown->width(), AccountTab::kLanguageWidth);
    dropdown->closeMenu();
    test::drainEvents();
  }
}

TEST_F(SettingsScreenTest, AFreshInstallSelectsSystemAndAChoiceIsStored) {
  build();
  auto* dropdown = screen->accountTab()->languageDropdown();
  EXPECT_EQ(dropdown->value(), std::optional<QString>(QStringLiteral("system")));
  EXPECT_EQ(dropdown->selectedIndex(), 0);
  QTest::mouseClick(dropdown, Qt::LeftButton);
  test::drainEvents();
  // Row 11 is German, as the label test above establishes.
  QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("desktop-dropdown-row-11")), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return storage->locale() == QStringLiteral("de"); }));
  test::drainEvents();
  EXPECT_EQ(dropdown->value(), std::optional<QString>(QStringLiteral("de")));
}

TEST_F(SettingsScreenTest, CloseToTrayIsStored) {
  build();
  SettingSwitch* toggle = screen->accountTab()->closeToTraySwitch();
  EXPECT_TRUE(toggle->shownValue());
  toggle->change(false);
  // The switch reports saving until the write is done; reading storage earlier could still give
  // the old value.
  ASSERT_TRUE(test::waitUntil([&] { return !toggle->isSaving(); }));
  EXPECT_FALSE(storage->closeToTray());
}

// ---- network ----

TEST_F(SettingsScreenTest, ThePortIsStoredOnlyOnEnterAndOnlyInRange) {
  build();
  PortField* field = screen->networkTab()->portField();
  EXPECT_EQ(field->width(), PortField::kWidth);
  // A number out of range is refused with a message at the field; nothing
  // typed says nothing; an accepted port clears the message.
  const struct {
    const char* typed;
    // What the field keeps of the typing: five characters at most and only the digits 0 to 9.
    // "123456" leaves 12345, "80a" leaves 80 and full-width digits leave nothing.
    const char* shown;
    // The number stored after Enter, or none. "08080" is stored as 8080 while the field keeps its
    // leading zero; 0 and 65536 lie just outside the range, and 1 and 65535 are its ends.
    std::optional<int> stored;
    bool refused = false;
  } cases[] = {
      {"0", "0", std::nullopt, true},
      {"65536", "65536", std::nullopt, true},
      {"78901", "78901", std::nullopt, true},
      {"99999", "99999", std::nullopt, true},
      {"", "", std::nullopt},
      {"8080", "8080", 8080},
      {"08080", "08080", 8080},
      {"123456", "12345", 12345},
      {"80a", "80", 80},
      {"+80", "80", 80},
      {" 80", "80", 80},
      {"８０８０", "", std::nullopt},
      {"1", "1", 1},
      {"65535", "65535", 65535},
  };
  for (const auto& c : cases) {
    // The key is removed before each row, so a port accepted by an earlier row cannot pass for
    // this row's result.
    test::awaitResult(box->deleteKey(QStringLiteral("mihomo_mixed_port")));
    field->clear();
    field->setFocus();
    // Typed one character at a time, as a keyboard (or an input method) gives them.
    for (const QChar ch : QString::fromUtf8(c.typed)) {
      // The text travels in the event itself, with an unknown key code, so characters that no
      // plain key gives, such as full-width digits, take the same path as ordinary ones.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(field, &press);
    }
    EXPECT_EQ(field->text(), QString::fromUtf8(c.shown)) << c.typed;
    // Typing alone stores nothing.
    EXPECT_FALSE(stored("mihomo_mixed_port").has_value()) << c.typed;
    QTest::keyClick(field, Qt::Key_Return);
    test::drainEvents();
    if (c.stored) {
      EXPECT_EQ(storage->mihomoMixedPort(), *c.stored) << c.typed;
    } else {
      EXPECT_FALSE(stored("mihomo_mixed_port").has_value()) << c.typed;
    }
    EXPECT_EQ(field->text(), QString::fromUtf8(c.shown)) << c.typed;
    EXPECT_EQ(field->errorText(), c.refused ? QStringLiteral("Enter a port from 1 to 65535") : QString())
        << c.typed;
    EXPECT_EQ(field->errorLabel()->isVisibleTo(screen), c.refused) << c.typed;
    EXPECT_EQ(field->accessibleDescription(), field->errorText()) << c.typed;
  }
  // A pasted value of other characters is refused whole.
  field->setText(QStringLiteral("9000"));
  // Everything is selected, so an accepted paste would replace 9000 and a partly filtered one
  // would empty the field.
  field->selectAll();
  QApplication::clipboard()->setText(QString::fromUtf8("８０８０"));
  field->paste();
  EXPECT_EQ(field->text(), QStringLiteral("9000"));
  EXPECT_TRUE(notice().isEmpty());
}

TEST_F(SettingsScreenTest, ARebuildReplacesThePortOnlyWhenItChanged) {
  build();
  PortField* field = screen->networkTab()->portField();
  // Typed but not entered: the rebuild must keep this, as the stored port is still the same.
  field->setText(QStringLiteral("12"));
  language("zh");  // a rebuild with the same port
  EXPECT_EQ(field->text(), QStringLiteral("12"));
  // The new port comes from outside the field, so the next rebuild drops the typed 12 and shows
  // 9090.
  put("mihomo_mixed_port", BoxValue(std::int64_t(9090)));
  language("en");
  EXPECT_EQ(field->text(), QStringLiteral("9090"));
}

TEST_F(SettingsScreenTest, TheKillSwitchCallsTheControllerOfTheMoment) {
  build();
  SettingSwitch* kill = screen->networkTab()->killSwitch();
  // The controller is looked up when the switch changes, not when the page was built.
  FakeController later;
  // Swapped after build(): a page that had kept the first controller would send the call to
  // firstController.
  controller = &later;
  kill->change(true);
  ASSERT_TRUE(test::waitUntil([&] { return !kill->isSaving(); }));
  EXPECT_EQ(later.calls, QList<bool>{true});
  EXPECT_TRUE(firstController.calls.isEmpty());
  EXPECT_TRUE(kill->shownValue());
  EXPECT_TRUE(notice().isEmpty());

  later.failure = QStringLiteral("TUN requires administrator permission. The UAC request was cancelled.");
  kill->change(false);
  ASSERT_TRUE(test::waitUntil([&] { return !kill->isSaving(); }));
  EXPECT_EQ(later.calls, (QList<bool>{true, false}));
  // The failed change falls back to the last value that held, true, and the exception's text
  // becomes the notice.
  EXPECT_TRUE(kill->shownValue());
  EXPECT_EQ(notice(), *later.failure);
}

// ---- logs ----

TEST(ConnectionLogsLines, NewestFirstAndTheFilterIsASubstringTest) {
  const QStringList entries = {
      "2026-01-01T00:00:00.000Z [INFO] [connection] start",
      "2026-01-01T00:00:01.000Z [WARNING] [core] slow",
      "2026-01-01T00:00:02.000Z [INFO] [core] said [ERROR] upstream",
      "2026-01-01T00:00:03.000Z [ERROR] [core] failed",
      "2026-01-01T00:00:04.000Z [INFO] [core] said [warning] in lower case",
  };
  EXPECT_EQ(ConnectionLogsDialog::shownLines(entries, false),
            (QStringList{entries[4], entries[3], entries[2], entries[1], entries[0]}));
  // The filter looks for the upper-case markers anywhere in the line: the INFO line quoting
  // [ERROR] is kept and the one with lower-case [warning] is not.
  EXPECT_EQ(ConnectionLogsDialog::shownLines(entries, true),
            (QStringList{entries[3], entries[2], entries[1]}));
  EXPECT_TRUE(ConnectionLogsDialog::shownLines({}, true).isEmpty());
}

TEST(ConnectionLogsFileName, IsTheUtcTimeWithDashes) {
  const struct {
    // The name keeps three decimals when the digits below the millisecond are zero and six
    // otherwise: an ending of 123'000 gives .123Z and 123'456 gives .123456Z. A whole second still
    // gets .000Z. Dashes replace the colons, which Windows does not allow in file names.
    std::int64_t micros;
    const char* name;
  } cases[] = {
      {1'797'000'307'123'000, "Zelk-connection-2026-12-11T14-45-07.123Z.log"},
      {1'797'000'307'123'456, "Zelk-connection-2026-12-11T14-45-07.123456Z.log"},
      {1'797'000'307'000'000, "Zelk-connection-2026-12-11T14-45-07.000Z.log"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionLogsDialog::exportFileName(WallTime(std::chrono::microseconds(c.micros))),
              QString::fromLatin1(c.name));
}

TEST_F(SettingsScreenTest, TheLogsDialogShowsTheLogLiveAndFilters) {
  build();
  ConnectionLogsDialog* dialog = openLogs();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->width(), ConnectionLogsDialog::kWidth);
  EXPECT_EQ(dialog->height(), int(window.height() * ConnectionLogsDialog::kHeightShare));
  EXPECT_TRUE(child<QLabel>("connection-logs-empty")->isVisible());
  EXPECT_EQ(child<QLabel>("connection-logs-empty")->text(), QStringLiteral("No logs yet"));
  EXPECT_FALSE(child<QLabel>("connection-logs-save-error")->isVisible());
  log->record(LogLevel::Info, QStringLiteral("connection"), QStringLiteral("first"));
  log->record(LogLevel::Warning, QStringLiteral("core"), QStringLiteral("second"));
  log->record(LogLevel::Info, QStringLiteral("core"), QStringLiteral("third"));
  // Three lines joined by line breaks hold two of them, hence the count.
  ASSERT_TRUE(test::waitUntil([&] { return dialog->shownText().count(QLatin1Char('\n')) == 2; }));
  const QStringList shown = dialog->shownText().split(QLatin1Char('\n'));
  EXPECT_TRUE(shown[0].endsWith(QLatin1String("[INFO] [core] third")));
  EXPECT_TRUE(shown[2].endsWith(QLatin1String("[INFO] [connection] first")));
  EXPECT_TRUE(child<QPlainTextEdit>("connection-log-list")->isVisible());
  // A font sized in points reports a pixel size of -1, so the check takes whichever size was set.
  EXPECT_EQ(child<QPlainTextEdit>("connection-log-list")->font().pixelSize() > 0
                ? child<QPlainTextEdit>("connection-log-list")->font().pixelSize()
                : child<QPlainTextEdit>("connection-log-list")->font().pointSize(),
            12);

  QTest::mouseClick(child<QPushButton>("connection-logs-errors-only"), Qt::LeftButton);
  EXPECT_TRUE(dialog->errorsOnly());
  EXPECT_TRUE(dialog->shownText().endsWith(QLatin1String("[WARNING] [core] second")));
  // One matching end and no line break together mean that exactly one line is left.
  EXPECT_EQ(dialog->shownText().count(QLatin1Char('\n')), 0);

  // Copy takes every kept line, oldest first, whatever the view shows.
  QTest::mouseClick(child<QPushButton>("copy-connection-logs"), Qt::LeftButton);
  test::drainEvents();
  EXPECT_EQ(QApplication::clipboard()->text(), log->text());
  EXPECT_TRUE(QApplication::clipboard()->text().endsWith(QLatin1String("third")));
  EXPECT_EQ(notice(), QStringLiteral("Copied"));

  // Closing and opening again starts with the filter off.
  closeDialogs();
  dialog = openLogs();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->errorsOnly());
}

TEST_F(SettingsScreenTest, ExportWritesTheTextOfItsMomentAndIsTheOnlyActionMeanwhile) {
  log->record(LogLevel::Info, QStringLiteral("connection"), QStringLiteral("before"));
  build();
  ConnectionLogsDialog* dialog = openLogs();
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->shownText().isEmpty(); }));
  // Taken before the export starts; the line "during" is recorded while the save dialog is open
  // and must not reach the file.
  const QString expected = log->text();
  const QString path = QDir::tempPath() + QStringLiteral("/export.log");
  chooser = SharedResult<std::optional<QString>>();  // the save dialog stays open
  QTest::mouseClick(child<QPushButton>("export-connection-logs"), Qt::LeftButton);
  EXPECT_TRUE(dialog->isBusy());
  for (const char* name : {"copy-connection-logs", "export-connection-logs", "clear-connection-logs"})
    EXPECT_FALSE(child<QPushButton>(name)->isEnabled()) << name;
  EXPECT_TRUE(child<QPushButton>("connection-logs-errors-only")->isEnabled());
  QTest::mouseClick(child<QPushButton>("clear-connection-logs"), Qt::LeftButton);
  log->record(LogLevel::Info, QStringLiteral("connection"), QStringLiteral("during"));
  EXPECT_EQ(suggestedNames, QStringList{"Zelk-connection-2026-12-11T14-45-07.123Z.log"});
  EXPECT_EQ(filters, QStringList{"Log (*.log *.txt)"});
  // Answers the pending save dialog; only now can the file be written and the buttons come back.
  chooser.complete(std::optional<QString>(path));
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->isBusy(); }));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), expected);
  EXPECT_FALSE(log->text().isEmpty());  // the press of Clear during the export was ignored
  EXPECT_TRUE(notice().isEmpty());
  for (const char* name : {"copy-connection-logs", "export-connection-logs", "clear-connection-logs"})
    EXPECT_TRUE(child<QPushButton>(name)->isEnabled()) << name;
}

TEST_F(SettingsScreenTest, ExportCasesEndAsThePartSays) {
  build();
  ConnectionLogsDialog* dialog = openLogs();
  // Cancelled: nothing written, nothing shown.
  chooser = SharedResult<std::optional<QString>>::completed(std::nullopt);
  QTest::mouseClick(child<QPushButton>("export-connection-logs"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->isBusy(); }));
  EXPECT_TRUE(notice().isEmpty());
  // An empty log: an empty file, replacing what was there.
  const QString path = QDir::tempPath() + QStringLiteral("/empty.log");
  {
    // The inner block closes the file before the export opens it, with its old text written out.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old content");
  }
  chooser = SharedResult<std::optional<QString>>::completed(path);
  QTest::mouseClick(child<QPushButton>("export-connection-logs"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->isBusy(); }));
  // Zero bytes shows that the 11 bytes of old content were cut off and not just left alone.
  EXPECT_EQ(QFileInfo(path).size(), 0);
  EXPECT_TRUE(notice().isEmpty());
  // A folder that cannot be written: the failure as a notice, the buttons back.
  QFile blocker(QDir::tempPath() + QStringLiteral("/not-a-folder"));
  // Opening for writing creates a plain file under this name, so a path below it cannot be
  // created.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  chooser = SharedResult<std::optional<QString>>::completed(QDir::tempPath() +
                                                            QStringLiteral("/not-a-folder/x.log"));
  QTest::mouseClick(child<QPushButton>("export-connection-logs"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->isBusy(); }));
  EXPECT_TRUE(notice().startsWith(QLatin1String("Unable to write "))) << notice().toStdString();
  EXPECT_TRUE(child<QPushButton>("export-connection-logs")->isEnabled());
}

TEST_F(SettingsScreenTest, ClearEmptiesTheListAndAFailedDeletionShowsTheSaveLine) {
  log->record(LogLevel::Error, QStringLiteral("core"), QStringLiteral("boom"));
  // Flushed first so that the log is on disk when Clear is pressed, beyond the lines held in
  // memory.
  test::awaitResult(log->flush());
  build();
  ConnectionLogsDialog* dialog = openLogs();
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->shownText().isEmpty(); }));
  // A rotated copy that cannot be deleted (a folder with something in it).
  QDir().mkpath(logFolder + QStringLiteral("/connection.log.2/keep"));
  QTest::mouseClick(child<QPushButton>("clear-connection-logs"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !dialog->isBusy(); }));
  test::drainEvents();
  // The shown lines are gone although the deletion failed; the failure appears as a line in the
  // dialog and not as a notice.
  EXPECT_TRUE(dialog->shownText().isEmpty());
  EXPECT_TRUE(child<QLabel>("connection-logs-empty")->isVisible());
  auto* line = child<QLabel>("connection-logs-save-error");
  EXPECT_TRUE(line->isVisible());
  EXPECT_TRUE(line->text().startsWith(QLatin1String("Unable to save logs: "))) << line->text().toStdString();
  EXPECT_TRUE(notice().isEmpty());
  // Copy before any new line: an empty text.
  QApplication::clipboard()->setText(QStringLiteral("stale"));
  // The clipboard held "stale" before, so an empty text here proves that Copy wrote and did not
  // just skip an empty log.
  QTest::mouseClick(child<QPushButton>("copy-connection-logs"), Qt::LeftButton);
  test::drainEvents();
  EXPECT_EQ(QApplication::clipboard()->text(), QString());
}

TEST_F(SettingsScreenTest, AThousandLongLinesFitInOneDocument) {
  for (int i = 0; i < 1000; ++i)
    log->record(i % 2 ? LogLevel::Error : LogLevel::Info, QStringLiteral("core"),
                QString(3990, QLatin1Char('a' + i % 26)));
  build();
  ConnectionLogsDialog* dialog = openLogs();
  // A thousand lines give 999 line breaks, so none was dropped or split; odd numbers are errors,
  // which leaves 500 after filtering.
  ASSERT_TRUE(test::waitUntil([&] { return dialog->shownText().count(QLatin1Char('\n')) == 999; }));
  EXPECT_EQ(child<QPlainTextEdit>("connection-log-list")->document()->blockCount(), 1000);
  dialog->setErrorsOnly(true);
  EXPECT_EQ(child<QPlainTextEdit>("connection-log-list")->document()->blockCount(), 500);
}

// ---- start-up ----

TEST_F(SettingsScreenTest, TheFirstReadShowsTheMirrorDisabledThenTheEntry) {
  // The stored mirror says on and the real entry will say off, so the two displays can be told
  // apart.
  put("launch_at_startup", BoxValue(true));
  SharedResult<bool> firstRead;
  startup.pendingReads.push_back(firstRead);
  build();
  SettingSwitch* launch = screen->startupTab()->launchSwitch();
  EXPECT_TRUE(launch->shownValue());
  EXPECT_FALSE(launch->isInteractive());
  firstRead.complete(false);
  ASSERT_TRUE(test::waitUntil([&] { return screen->startupTab()->registration().has_value(); }));
  EXPECT_FALSE(launch->shownValue());
  EXPECT_TRUE(launch->isInteractive());
  EXPECT_FALSE(storage->launchAtStartup());  // the mirror follows the entry
}

TEST_F(SettingsScreenTest, AFailedReadShowsTheRetrySubtitleAndATapRetries) {
  // Set before build(), because the page makes its first read as it opens.
  startup.failReads = true;
  build();
  StartupTab* tab = screen->startupTab();
  ASSERT_TRUE(test::waitUntil([&] { return tab->readFailed(); }));
  EXPECT_EQ(
      tab->launchRow()->subtitle(),
      std::optional<QString>(QStringLiteral("Could not read the system startup entry. Click to retry.")));
  EXPECT_TRUE(tab->launchRow()->isTappable());
  EXPECT_FALSE(tab->launchSwitch()->isInteractive());
  EXPECT_TRUE(notice().isEmpty());
  startup.failReads = false;
  startup.state = true;
  QTest::mouseClick(tab->launchRow(), Qt::LeftButton, {}, QPoint(30, 20));
  ASSERT_TRUE(test::waitUntil([&] { return !tab->readFailed(); }));
  // One read from opening the page and one from the click.
  EXPECT_EQ(startup.reads, 2);
  EXPECT_TRUE(tab->launchSwitch()->shownValue());
  EXPECT_TRUE(tab->launchSwitch()->isInteractive());
  EXPECT_FALSE(tab->launchRow()->isTappable());
  // A later failing read keeps the last value and the switch usable.
  startup.failReads = true;
  tab->readRegistration();
  ASSERT_TRUE(test::waitUntil([&] { return tab->readFailed(); }));
  // The first failure had no known value and locked the switch; now one is known, so the failed
  // read leaves it in use.
  EXPECT_TRUE(tab->launchSwitch()->shownValue());
  EXPECT_TRUE(tab->launchSwitch()->isInteractive());
}

TEST_F(SettingsScreenTest, ChangesThatDoNotTakeFailWithTheStateError) {
  const struct {
    const char* name;
    // Whether the fake's change completes with true. In the second row it does, but the following
    // query says off, so success needs both the change and a query that agrees.
    bool changeResult;
    bool disagree;
    std::optional<QString> failure;
    QString shown;
  } cases[] = {
      {"EnableGivesFalse", false, false, std::nullopt,
       "Bad state: Unable to update the system startup entry"},
      {"QueryDisagrees", true, true, std::nullopt, "Bad state: Unable to update the system startup entry"},
      {"FacilityFails", true, false, QStringLiteral("Unable to write the startup entry: Permission denied"),
       "Unable to write the startup entry: Permission denied"},
  };
  build();
  SettingSwitch* launch = screen->startupTab()->launchSwitch();
  ASSERT_TRUE(test::waitUntil([&] { return launch->isInteractive(); }));
  for (const auto& c : cases) {
    startup.changeResult = c.changeResult;
    startup.changeFailure = c.failure;
    startup.disagree = c.disagree;
    // Reset for each row, since the QueryDisagrees row sets state to true on its way.
    startup.state = false;
    launch->change(true);
    ASSERT_TRUE(test::waitUntil([&] { return !launch->isSaving(); })) << c.name;
    EXPECT_FALSE(launch->shownValue()) << c.name;
    EXPECT_EQ(notice(), c.shown) << c.name;
    // A value that was not stored counts as off, so a missing key passes as well as a stored
    // false.
    EXPECT_FALSE(stored("launch_at_startup").value_or(BoxValue(false)).asBool()) << c.name;
    // A notice left standing would be read as the next row's result.
    dismissNotices();
  }
  startup.changeResult = true;
  startup.changeFailure.reset();
  startup.disagree = false;
  launch->change(true);
  ASSERT_TRUE(test::waitUntil([&] { return !launch->isSaving(); }));
  EXPECT_TRUE(launch->shownValue());
  EXPECT_TRUE(storage->launchAtStartup());
  EXPECT_TRUE(notice().isEmpty());
}

TEST_F(SettingsScreenTest, OverRealFilesABlockedAutostartFolderShowsTheFacilitysText) {
  // The real XDG facility takes the fake's place here and writes an entry in the autostart folder,
  // and the service wraps it for the page. setup() gives it name and program before the service
  // uses it.
  posix::XdgLaunchAtStartup facility;
  const QString program = QStringLiteral("/opt/zelk/Zelk");
  facility.setup(QStringLiteral("Zelk"), startupExecutablePath(program));
  PluginStartupRegistrationService real(facility, program);
  SettingsPageContext c = context();
  // The context is changed before the screen is made, which is why build() with its unaltered
  // context is not used here.
  c.startup = &real;
  screen = new SettingsScreen(c, &window);
  window.layout()->addWidget(screen);
  window.show();
  SettingSwitch* launch = screen->startupTab()->launchSwitch();
  ASSERT_TRUE(test::waitUntil([&] { return launch->isInteractive(); }));
  launch->change(true);
  ASSERT_TRUE(test::waitUntil([&] { return !launch->isSaving(); }));
  EXPECT_TRUE(launch->shownValue());
  // Asks the facility directly, so the entry's state is checked and not just what the switch
  // shows.
  EXPECT_TRUE(facility.query());
  EXPECT_TRUE(storage->launchAtStartup());
  launch->change(false);
  ASSERT_TRUE(test::waitUntil([&] { return !launch->isSaving(); }));
  EXPECT_FALSE(launch->shownValue());
  EXPECT_FALSE(storage->launchAtStartup());

  // The autostart folder cannot be made: the facility's own text, the mirror as it was.
  const QString autostart = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart");
  // The folder goes and a plain file takes its name, so creating the folder again must fail.
  QDir(autostart).removeRecursively();
  QFile blocker(autostart);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  launch->change(true);
  ASSERT_TRUE(test::waitUntil([&] { return !launch->isSaving(); }));
  EXPECT_FALSE(launch->shownValue());
  EXPECT_TRUE(notice().startsWith(QLatin1String("Unable to create the folder "))) << notice().toStdString();
  EXPECT_FALSE(storage->launchAtStartup());
}

TEST_F(SettingsScreenTest, StartupBehaviourSwitchesAreStored) {
  build();
  screen->startupTab()->autoConnectSwitch()->change(true);
  screen->startupTab()->startMinimizedSwitch()->change(true);
  // Both are changed without waiting in between, so the two saves may overlap and neither may undo
  // the other.
  ASSERT_TRUE(test::waitUntil([&] { return storage->autoConnectOnStart() && storage->startMinimized(); }));
}

// ---- about ----

TEST_F(SettingsScreenTest, AboutLinksCarryThePagesLanguage) {
  build();
  language("ru");
  SettingRow* privacy = child<SettingRow>("settings-about-privacy");
  QTest::mouseClick(privacy, Qt::LeftButton, {}, QPoint(20, 15));
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.last(), QUrl(QStringLiteral("https://zelk.example/privacy/?lang=ru")));
  language("de");
  // The row found under Russian is used again: the address follows the language at the click, and
  // the widget outlives the rebuild.
  QTest::mouseClick(privacy, Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(opened.last(), QUrl(QStringLiteral("https://zelk.example/privacy/?lang=de")));
  // The first three addresses are built from the plain host and carry the language; the two full
  // addresses stay as given and the email becomes a mailto link.
  EXPECT_EQ(screen->aboutTab()->links(),
            (QList<QUrl>{QUrl("https://zelk.example/?lang=de"), QUrl("https://zelk.example/privacy/?lang=de"),
                         QUrl("https://zelk.example/terms/?lang=de"), QUrl("https://x.example/zelk"),
                         QUrl("https://t.example/zelk"), QUrl("mailto:hello@zelk.example")}));
  // Row 1 does nothing.
  auto* version = child<SettingRow>("settings-about-version");
  EXPECT_FALSE(version->isTappable());
  EXPECT_EQ(version->subtitle(), std::optional<QString>(QStringLiteral("1.0.454")));
  QTest::mouseClick(version, Qt::LeftButton, {}, QPoint(20, 15));
  // Still the two privacy clicks, so clicking the version opened nothing.
  EXPECT_EQ(opened.size(), 2);
  EXPECT_TRUE(notice().isEmpty());
}

TEST_F(SettingsScreenTest, UnopenedOrUnconfiguredLinksShowTheNotice) {
  // An empty website host and an address with a file scheme are both refused before the opener is
  // asked, as opened stays empty.
  links = AboutLinks{};
  links.contactEmail = QStringLiteral("hello@zelk.example");
  links.xAddress = QStringLiteral("file:///etc/passwd");
  build();
  QTest::mouseClick(child<SettingRow>("settings-about-website"), Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(notice(), QStringLiteral("Unable to open link"));
  dismissNotices();
  QTest::mouseClick(child<SettingRow>("settings-about-x"), Qt::LeftButton, {}, QPoint(20, 15));
  EXPECT_EQ(notice(), QStringLiteral("Unable to open link"));
  dismissNotices();
  EXPECT_TRUE(opened.isEmpty());
  // No default mail program: the opener says no.
  openAnswer = false;
  language("zh");
  QTest::mouseClick(child<SettingRow>("settings-about-email"), Qt::LeftButton, {}, QPoint(20, 15));
  // The opener was called this time, and its answer of false brings the same notice in Chinese.
  EXPECT_EQ(opened, QList<QUrl>{QUrl("mailto:hello@zelk.example")});
  EXPECT_EQ(notice(), QString::fromUtf8("无法打开链接"));
}

TEST(AboutLinks, OnlyPlainHostsAndHttpsAddressesBecomeLinks) {
  // One fault per field: a host with a path, a script scheme, http where https is required, and an
  // email with a query. The host also feeds the privacy and terms links, so those have to be empty
  // too.
  const QList<QUrl> bad = AboutTab::linkAddresses(
      AboutLinks{QStringLiteral("evil.example/path"), QStringLiteral("javascript:alert(1)"),
                 QStringLiteral("http://t.example"), QStringLiteral("a@b.example?subject=x")},
      QStringLiteral("en"));
  for (const QUrl& url : bad) EXPECT_TRUE(url.isEmpty()) << url.toString().toStdString();
}

// ---- screenshots ----

TEST_F(SettingsScreenTest, ScreenshotsInThreeLanguages) {
  // Levels repeat in threes: 0 and 3 are warnings, 1 and 4 infos, 2 and 5 errors, so the filtered
  // picture shows four of six lines.
  for (int i = 0; i < 6; ++i)
    log->record(i % 3 == 0 ? LogLevel::Warning : (i % 3 == 1 ? LogLevel::Info : LogLevel::Error),
                QStringLiteral("connection"),
                QStringLiteral("Core event number %1 on 127.0.0.1:7890").arg(i));
  startup.failReads = true;
  window.resize(1100, 1900);  // every group in view
  build();
  controller->failure =
      QStringLiteral("TUN requires administrator permission. The UAC request was cancelled.");
  ASSERT_TRUE(test::waitUntil([&] { return screen->startupTab()->readFailed(); }));
  for (const char* code : {"en", "zh", "ar"}) {
    const QString lang = QString::fromLatin1(code);
    language(code);
    // The height is switched inside the loop: tall for a picture of every group, then low again so
    // that scrolling has something to do.
    window.resize(1100, 1900);
    shoot(window, QStringLiteral("settings_page_%1").arg(lang));
    window.resize(1100, 760);
    test::drainEvents();
    // The controller refuses, so the switch is off again afterwards and the next language can
    // repeat the same step.
    screen->networkTab()->killSwitch()->change(true);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->networkTab()->killSwitch()->isSaving(); }));
    screen->scrollArea()->ensureWidgetVisible(screen->networkTab()->killSwitch());
    shoot(window, QStringLiteral("settings_switch_failure_%1").arg(lang));
    dismissNotices();
    screen->scrollArea()->ensureWidgetVisible(screen->startupTab());
    shoot(window, QStringLiteral("settings_startup_retry_%1").arg(lang));
    screen->scrollArea()->verticalScrollBar()->setValue(0);
    QTest::mouseClick(screen->accountTab()->languageDropdown(), Qt::LeftButton);
    shoot(window, QStringLiteral("settings_language_menu_%1").arg(lang));
    screen->accountTab()->languageDropdown()->closeMenu();
    test::drainEvents();

    ConnectionLogsDialog* dialog = openLogs();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !dialog->shownText().isEmpty(); }));
    shoot(window, QStringLiteral("settings_logs_%1").arg(lang));
    dialog->setErrorsOnly(true);
    shoot(window, QStringLiteral("settings_logs_filtered_%1").arg(lang));
    closeDialogs();
  }
  // Empty, and with the "Unable to save logs" line.
  QDir().mkpath(logFolder + QStringLiteral("/connection.log.1/keep"));
  // The folder stands where a rotated log copy would be and is not empty, so clearing empties the
  // list but reports a deletion error.
  test::awaitResult(log->clear());
  for (const char* code : {"en", "zh", "ar"}) {
    language(code);
    ConnectionLogsDialog* dialog = openLogs();
    ASSERT_NE(dialog, nullptr);
    shoot(window, QStringLiteral("settings_logs_empty_save_error_%1").arg(QString::fromLatin1(code)));
    closeDialogs();
  }
}

}  // namespace
}  // namespace zelk
