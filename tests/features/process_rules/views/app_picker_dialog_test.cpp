#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QTabBar>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "features/process_rules/views/app_picker_dialog.h"
#include "ui/widgets/executable_icon.h"
#include "tests/features/policy/support/policy_views_fixture.h"
#include "tests/features/process_rules/views/process_rules_views_fixture.h"

namespace zelk {
namespace {

using test::awaitResult;
using test::drainEvents;

using Action = process_rules::RuleAction;

InstalledApp app(const char* name, const char* process, std::optional<QString> icon = std::nullopt) {
  return {QString::fromUtf8(name), QStringLiteral("/usr/bin/") + QString::fromUtf8(process),
          QString::fromUtf8(process), std::move(icon), QString()};
}

TEST(PickedRules, OnePerEntryInSelectionOrder) {
  const std::vector<SelectedApp> selection = {
      SelectedApp::fromInstalled(app("Firefox", "firefox", QStringLiteral("/icons/ff.png"))),
      SelectedApp::fromRunning({QStringLiteral("daemon"), 42, QString(), QString()}),
      SelectedApp::fromTyped(QStringLiteral("  /opt/tool/run  ")),
      SelectedApp::fromBrowsed(QStringLiteral("/home/u/bin/script ")),
  };
  struct Row {
    const char* what;
    AppPickerChoices choices;
    QStringList values;
    std::optional<QString> target;
    RuleMatchType type;
  };
  const Row rows[] = {
      {"process names, proxy",
       {false, Action::proxy, QStringLiteral("Tokyo")},
       {"firefox", "daemon", "/opt/tool/run", "script"},
       QStringLiteral("Tokyo"),
       RuleMatchType::processName},
      {"full paths where known, direct",
       {true, Action::direct, QStringLiteral("Tokyo")},
       {"/usr/bin/firefox", "daemon", "/opt/tool/run", "/home/u/bin/script"},
       std::nullopt,
       RuleMatchType::processPath},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<ProcessRule> rules = buildPickedRules(selection, row.choices);
    ASSERT_EQ(rules.size(), 4U);
    QStringList values;
    for (const ProcessRule& rule : rules) {
      values << rule.matchValue;
      EXPECT_EQ(rule.targetProxy, row.target);
      EXPECT_EQ(rule.matchType, row.type);
      EXPECT_TRUE(rule.enabled);
      EXPECT_EQ(rule.order, 0);
    }
    EXPECT_EQ(values, row.values);
    EXPECT_EQ(rules[0].appName, QStringLiteral("Firefox"));
    EXPECT_EQ(rules[0].iconPath, std::optional<QString>(QStringLiteral("/icons/ff.png")));
    EXPECT_FALSE(rules[1].executablePath.has_value());
    EXPECT_EQ(rules[3].appName, QStringLiteral("script"));
    EXPECT_NE(rules[0].id, rules[1].id);
  }
}

TEST(ExecutableIconFile, OnlySmallRegularImagesAreRead) {
  const QString root = test::sandboxRoot();
  const QString fifo = root + QStringLiteral("/icon.fifo");
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString large = root + QStringLiteral("/large.png");
  {
    QFile file(large);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.resize(50LL * 1024 * 1024);
  }
  const QString text = root + QStringLiteral("/text.png");
  {
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
  }
  // A FIFO without a writer would block a plain open for reading.
  for (const QString& path : {fifo, large, text, root, root + QStringLiteral("/missing.png"), QString()}) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_TRUE(ExecutableIcon::loadImage(path).isNull());
  }
}

class AppPickerTest : public test::ProcessRulesViewsFixture {
 protected:
  void open() {
    show();
    // A dialog closed before is gone before the next one opens.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    closed =
        showAppPickerDialog(&window, {state->rules(), *scan, targets(), [this](QWidget*, const QString&) {
                                        if (browseFails) throw std::runtime_error("portal unavailable");
                                        return SharedResult<std::optional<QString>>::completed(browsed);
                                      }});
    test::drainEvents();
    dialog = window.findChild<AppPickerDialog*>();
    ASSERT_NE(dialog, nullptr);
  }
  QStringList keys() const {
    QStringList out;
    for (const SelectedApp& e : dialog->selection()) out << e.processName;
    return out;
  }
  void type(const QString& text) {
    dialog->manualField()->setText(text);
    dialog->submitTyped();
    test::drainEvents();
  }

  AppPickerDialog* dialog = nullptr;
  SharedResult<> closed;
  std::optional<QString> browsed;
  bool browseFails = false;
};

TEST_F(AppPickerTest, SelectionIsOneEntryPerProcessNameAcrossTabs) {
  scanner.installed =
      SharedResult<std::vector<InstalledApp>>::completed({app("Firefox", "firefox"), app("Mail", "mail")});
  scanner.running = SharedResult<std::vector<RunningProcess>>::completed(
      {{QStringLiteral("firefox"), 100, QStringLiteral("/usr/lib/firefox/firefox"), QString()},
       {QStringLiteral("sleepy"), 7, QString(), QString()}});
  open();
  EXPECT_FALSE(dialog->nextButton()->isEnabled());
  EXPECT_TRUE(dialog->counter()->isHidden());
  dialog->grid()->tapRow(0);
  EXPECT_EQ(keys(), QStringList{"firefox"});
  EXPECT_EQ(dialog->counter()->text(), QStringLiteral("Selected 1"));
  EXPECT_TRUE(dialog->nextButton()->isEnabled());
  dialog->setTab(1);
  test::drainEvents();
  EXPECT_EQ(scanner.runningScans, 1);
  QAbstractItemModel* running = dialog->runningView()->model();
  EXPECT_EQ(running->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  // The running firefox is the same entry: clicking it removes it.
  emit dialog->runningView()->clicked(running->index(0, 0));
  EXPECT_TRUE(keys().isEmpty());
  EXPECT_EQ(dialog->grid()->model()->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
  emit dialog->runningView()->clicked(running->index(1, 0));
  dialog->setTab(2);
  type(QStringLiteral("sleepy"));
  EXPECT_TRUE(keys().isEmpty());
  type(QStringLiteral("  /opt/app/run "));
  EXPECT_EQ(keys(), QStringList{"/opt/app/run"});
  EXPECT_EQ(dialog->manualField()->text(), QString());
}

TEST_F(AppPickerTest, SearchIgnoresCaseAndBlanks) {
  scanner.installed = SharedResult<std::vector<InstalledApp>>::completed(
      {app("Firefox", "firefox-bin"), app("Mail", "thunder"), app("Terminal", "xterm")});
  open();
  struct Row {
    const char* query;
    int rows;
  };
  for (const Row& row : {Row{"  FIRE ", 1}, Row{"er", 2}, Row{"THUNDER", 1}, Row{"zzz", 0}, Row{"", 3}}) {
    SCOPED_TRACE(row.query);
    QTest::keyClicks(dialog->grid()->searchField(), QString());
    dialog->grid()->searchField()->setText(QString::fromLatin1(row.query));
    EXPECT_EQ(dialog->grid()->model()->rowCount(), row.rows);
    EXPECT_EQ(dialog->grid()->noMatch()->isVisible(), row.rows == 0);
  }
}

TEST_F(AppPickerTest, AFailedOrEndlessScanLeavesTheOtherTabsWorking) {
  scanner.installed = SharedResult<std::vector<InstalledApp>>();  // never ends
  scanner.running = SharedResult<std::vector<RunningProcess>>::failed(
      std::make_exception_ptr(std::runtime_error("permission denied")));
  open();
  dialog->setTab(1);
  test::drainEvents();
  EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("app-picker-running-message"))->text(),
            QStringLiteral("Scan failed: permission denied"));
  dialog->setTab(2);
  type(QStringLiteral("worker"));
  EXPECT_EQ(keys(), QStringList{"worker"});
}

TEST_F(AppPickerTest, EntriesTheStoreWouldRefuseAreRefusedInTheDialog) {
  open();
  dialog->setTab(2);
  type(QStringLiteral("evil,DIRECT"));
  EXPECT_TRUE(keys().isEmpty());
  EXPECT_TRUE(dialog->manualError()->isVisible());
  EXPECT_EQ(dialog->manualField()->text(), QStringLiteral("evil,DIRECT"));
  // A browsed file name may carry a comma too: the save says why and keeps the state.
  const QString odd = test::sandboxRoot() + QStringLiteral("/odd,name");
  QFile file(odd);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  browsed = odd;
  awaitResult(dialog->browse());
  ASSERT_EQ(keys(), QStringList{"odd,name"});
  dialog->setStep(AppPickerDialog::Step::configuring);
  awaitResult(dialog->submit());
  EXPECT_TRUE(dialog->submitError()->isVisible());
  EXPECT_FALSE(closed.isDone());
  EXPECT_TRUE(state->rules().value().empty());
  EXPECT_EQ(keys(), QStringList{"odd,name"});
}

TEST_F(AppPickerTest, BrowseTakesOnlyExecutableFiles) {
  open();
  dialog->setTab(2);
  const QString plain = test::sandboxRoot() + QStringLiteral("/notes.txt");
  QFile file(plain);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  struct Row {
    const char* what;
    std::optional<QString> chosen;
    bool fails;
    QStringList keys;
    const char* notice;
  };
  const Row rows[] = {
      {"cancelled", std::nullopt, false, {}, ""},
      {"not executable", plain, false, {}, "Unable to select file: Not an executable file (notes.txt)"},
      {"a folder", test::sandboxRoot(), false, {}, ""},
      {"dialog fails", std::nullopt, true, {}, "Unable to select file: portal unavailable"},
      {"a program", QStringLiteral("/bin/sh"), false, {"sh"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NoticeHost::of(&window)->dismissCurrent();
    browsed = row.chosen;
    browseFails = row.fails;
    awaitResult(dialog->browse());
    EXPECT_EQ(keys(), row.keys);
    if (row.notice[0] != 0) {
      EXPECT_EQ(notice(), QString::fromUtf8(row.notice));
    }
  }
}

TEST_F(AppPickerTest, ConfiguringAndSaving) {
  scanner.installed =
      SharedResult<std::vector<InstalledApp>>::completed({app("Firefox", "firefox"), app("Mail", "mail")});
  open();
  dialog->setTab(2);
  type(QStringLiteral("worker"));
  dialog->setStep(AppPickerDialog::Step::configuring);
  test::drainEvents();
  // No entry with a path: no match method.
  EXPECT_FALSE(dialog->matchMethodSection()->isVisible());
  EXPECT_TRUE(dialog->targetSection()->isVisible());
  EXPECT_EQ(dialog->targetDropdown()->selectedLabel(), QStringLiteral("Auto"));
  dialog->setStep(AppPickerDialog::Step::choosing);
  dialog->setTab(0);
  dialog->grid()->tapRow(0);
  dialog->setStep(AppPickerDialog::Step::configuring);
  test::drainEvents();
  EXPECT_TRUE(dialog->matchMethodSection()->isVisible());
  ASSERT_TRUE(test::pickOption(dialog->targetDropdown(), 3));
  EXPECT_EQ(dialog->choices().target, QStringLiteral("Frankfurt"));
  ASSERT_TRUE(click(QStringLiteral("app-picker-save")));
  awaitResult(closed);
  const auto& rules = state->rules().value();
  ASSERT_EQ(rules.size(), 2U);
  EXPECT_EQ(rules[0].matchValue, QStringLiteral("worker"));
  EXPECT_EQ(rules[1].matchValue, QStringLiteral("firefox"));
  EXPECT_EQ(rules[1].targetProxy, std::optional<QString>(QStringLiteral("Frankfurt")));
  EXPECT_EQ(notice(), QStringLiteral("Added 2 rules"));
  // Direct hides the target and saves none.
  open();
  dialog->setTab(2);
  type(QStringLiteral("worker"));
  dialog->setStep(AppPickerDialog::Step::configuring);
  ASSERT_TRUE(click(QStringLiteral("app-picker-action-direct")));
  EXPECT_FALSE(dialog->targetSection()->isVisible());
  ASSERT_TRUE(click(QStringLiteral("app-picker-save")));
  awaitResult(closed);
  EXPECT_EQ(state->rules().value().size(), 3U);
  EXPECT_FALSE(state->rules().value()[2].targetProxy.has_value());
}

TEST_F(AppPickerTest, Screenshots) {
  std::vector<InstalledApp> apps;
  const char* names[] = {"Firefox Web Browser",
                         "Thunderbird Mail",
                         "Terminal",
                         "Files",
                         "Text Editor <b>x</b>",
                         "محرر النصوص",
                         "计算器",
                         "A very long application name that needs two lines and more"};
  for (int i = 0; i < 8; ++i) {
    apps.push_back(
        app(names[i], QStringLiteral("app%1").arg(i).toUtf8().constData(),
            i % 3 == 0 ? std::optional<QString>()
                       : std::optional<QString>(iconFile(QStringLiteral("i%1").arg(i).toLatin1().constData(),
                                                         QColor::fromHsv(40 * i, 160, 220)))));
  }
  scanner.installed = SharedResult<std::vector<InstalledApp>>::completed(apps);
  scanner.running = SharedResult<std::vector<RunningProcess>>::completed(
      {{QStringLiteral("app1"), 100, QStringLiteral("/usr/bin/app1"), QString()},
       {QStringLiteral("kworker"), 7, QString(), QString()}});
  for (const QSize size : {QSize(1920, 1080), QSize(1000, 700)}) {
    window.resize(size);
    for (const char* language : {"en", "zh", "ar"}) {
      setLanguage(QString::fromLatin1(language));
      open();
      const QString suffix = QStringLiteral("%1_%2").arg(QString::fromLatin1(language)).arg(size.width());
      dialog->grid()->tapRow(1);
      dialog->grid()->tapRow(4);
      shoot(window, QStringLiteral("picker_grid_") + suffix);
      dialog->setTab(1);
      shoot(window, QStringLiteral("picker_running_") + suffix);
      dialog->setTab(2);
      type(QStringLiteral("bad,name"));
      shoot(window, QStringLiteral("picker_manual_refused_") + suffix);
      dialog->setStep(AppPickerDialog::Step::configuring);
      shoot(window, QStringLiteral("picker_configure_") + suffix);
      emit dialog->closeRequested();
      awaitResult(closed);
    }
  }
}

}  // namespace
}  // namespace zelk
