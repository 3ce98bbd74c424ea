#include <QLabel>

#include <gtest/gtest.h>

#include "tests/features/policy/support/policy_views_fixture.h"
#include "tests/features/process_rules/views/process_rules_views_fixture.h"
#include "ui/widgets/compact_switch.h"
#include "ui/widgets/executable_icon.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/reorderable_row_list.h"

namespace zelk {
namespace {

using test::awaitResult;
using test::drainEvents;

using Action = process_rules::RuleAction;
using test::processRule;

class ProcessRulesScreenTest : public test::ProcessRulesViewsFixture {
 protected:
  void make() {
    screen = new ProcessRulesScreen({*state,
                                     *scan,
                                     &icons,
                                     targets(),
                                     [this] {
                                       ++reconfigures;
                                       if (reconfigureFails)
                                         return SharedResult<>::failed(std::make_exception_ptr(
                                             std::runtime_error("core restart failed")));
                                       return held ? *held : SharedResult<>::completed();
                                     },
                                     {}},
                                    &window);
    layout->addWidget(screen);
    show();
  }
  QStringList ids() const {
    QStringList out;
    for (const ProcessRule& r : state->rules().value()) out << r.id;
    return out;
  }
  const ProcessRule& rule(int index) const { return state->rules().value()[std::size_t(index)]; }

  State<AsyncValue<QHash<QString, QString>>> icons{AsyncValue<QHash<QString, QString>>::loading()};
  ProcessRulesScreen* screen = nullptr;
  int reconfigures = 0;
  bool reconfigureFails = false;
  std::optional<SharedResult<>> held;
};

TEST(ProcessRuleLabels, InBothLanguages) {
  QObject en;
  QObject zh;
  DesktopLocaleScope::set(&en, QStringLiteral("en"));
  DesktopLocaleScope::set(&zh, QStringLiteral("zh"));
  EXPECT_EQ(processRuleActionLabel(&en, Action::proxy), QStringLiteral("🟢 Proxy"));
  EXPECT_EQ(processRuleActionLabel(&zh, Action::reject), QString::fromUtf8("🔴 屏蔽"));
  EXPECT_EQ(processRuleActionLabel(&en, Action::direct), QStringLiteral("⚪ Direct"));
  EXPECT_EQ(processRuleMatchTypeLabel(&zh, RuleMatchType::processPath), QString::fromUtf8("完整路径"));
  EXPECT_EQ(processRuleMatchTypeLabel(&en, RuleMatchType::processName), QStringLiteral("Process name"));
}

TEST(ProcessRuleTargets, AutoFallbackThenEachNameOnce) {
  QStringList values;
  for (const auto& option : processRuleTargetOptions({"Tokyo", "Auto", "Tokyo", "Line\nbreak"}))
    values << option.value;
  EXPECT_EQ(values, (QStringList{"Auto", "Fallback", "Tokyo", "Line\nbreak"}));
}

TEST_F(ProcessRulesScreenTest, EmptyPageDisablesTheSwitch) {
  make();
  EXPECT_TRUE(find<QWidget>(QStringLiteral("process-rules-empty")) != nullptr);
  EXPECT_TRUE(find<QLabel>(QStringLiteral("process-rules-intro-text"))
                  ->text()
                  .contains(QStringLiteral("Total: 0 rules.")));
  EXPECT_FALSE(screen->masterSwitch()->isInteractive());
  EXPECT_EQ(screen->masterSwitch()->toolTip(), QStringLiteral("Create a process routing rule first"));
  EXPECT_EQ(screen->masterText()->text(), QStringLiteral("Disabled"));
}

TEST_F(ProcessRulesScreenTest, RowsShowNamesTargetsAndFading) {
  const QString icon = iconFile("app", QColor(0x22, 0xC5, 0x5E));
  addRules({processRule("a", "", "nameless.bin", Action::proxy, QStringLiteral("Gone node")),
            processRule("b", "Mail", "mail", Action::direct, std::nullopt, false),
            processRule("c", "Browser", "browser", Action::proxy, QStringLiteral("Tokyo 01"), true, icon)});
  make();
  EXPECT_TRUE(find<QLabel>(QStringLiteral("process-rules-intro-text"))
                  ->text()
                  .contains(QStringLiteral("Total: 3 rules.")));
  EXPECT_TRUE(screen->masterSwitch()->isInteractive());
  ProcessRuleRow* first = screen->showRow(0);
  EXPECT_EQ(first->nameLabel()->text(), QStringLiteral("nameless.bin"));
  // A target that is no option now: no choice, the hint, and the rule keeps it.
  EXPECT_EQ(first->targetDropdown()->selectedIndex(), -1);
  EXPECT_TRUE(first->targetDropdown()->isInteractive());
  EXPECT_EQ(rule(0).targetProxy, std::optional<QString>(QStringLiteral("Gone node")));
  // It says why the connection leaves the rule out.
  EXPECT_EQ(first->targetDropdown()->accessibleDescription(),
            QStringLiteral("Target Gone node no longer exists: the connection leaves this rule out"));
  EXPECT_EQ(first->targetDropdown()->toolTip(), first->targetDropdown()->accessibleDescription());
  EXPECT_TRUE(first->icon()->showsFallback());
  ProcessRuleRow* second = screen->showRow(1);
  EXPECT_FALSE(second->targetDropdown()->isInteractive());
  EXPECT_DOUBLE_EQ(second->opacity(), 0.45);
  ProcessRuleRow* third = screen->showRow(2);
  EXPECT_EQ(third->targetDropdown()->selectedLabel(), QStringLiteral("Tokyo 01"));
  EXPECT_TRUE(third->targetDropdown()->accessibleDescription().isEmpty());
  EXPECT_FALSE(third->icon()->showsFallback());
  EXPECT_DOUBLE_EQ(third->opacity(), 1.0);
}

TEST_F(ProcessRulesScreenTest, RowEditsBecomeCopies) {
  addRules({processRule("a", "Browser", "browser", Action::proxy, QStringLiteral("Tokyo 01"))});
  make();
  struct Row {
    const char* what;
    std::function<DesktopDropdownBase*(ProcessRuleRow*)> dropdown;
    int option;
    RuleMatchType matchType;
    Action action;
    std::optional<QString> target;
  };
  const Row rows[] = {
      {"full path keeps the value", [](ProcessRuleRow* r) { return r->matchTypeDropdown(); }, 1,
       RuleMatchType::processPath, Action::proxy, QStringLiteral("Tokyo 01")},
      {"direct drops the target", [](ProcessRuleRow* r) { return r->actionDropdown(); }, 1,
       RuleMatchType::processPath, Action::direct, std::nullopt},
      {"proxy again has no target yet", [](ProcessRuleRow* r) { return r->actionDropdown(); }, 0,
       RuleMatchType::processPath, Action::proxy, std::nullopt},
      {"a target is picked", [](ProcessRuleRow* r) { return r->targetDropdown(); }, 3,
       RuleMatchType::processPath, Action::proxy, QStringLiteral("Frankfurt")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(test::pickOption(row.dropdown(screen->showRow(0)), row.option));
    awaitResult(state->rules().idle());
    EXPECT_EQ(rule(0).matchType, row.matchType);
    EXPECT_EQ(rule(0).matchValue, QStringLiteral("browser"));
    EXPECT_EQ(rule(0).action, row.action);
    EXPECT_EQ(rule(0).targetProxy, row.target);
  }
  // Proxy without a target shows the hint; direct shows the dash, disabled.
  ASSERT_TRUE(test::pickOption(screen->showRow(0)->actionDropdown(), 2));
  awaitResult(state->rules().idle());
  EXPECT_FALSE(screen->showRow(0)->targetDropdown()->isInteractive());
}

TEST_F(ProcessRulesScreenTest, ARefusedTargetShowsANoticeAndKeepsTheRule) {
  nodeNames = {QStringLiteral("Bad,DIRECT")};
  addRules({processRule("a", "Browser", "browser", Action::proxy, QStringLiteral("Auto"))});
  make();
  ASSERT_TRUE(test::pickOption(screen->showRow(0)->targetDropdown(), 2));
  awaitResult(state->rules().idle());
  EXPECT_EQ(rule(0).targetProxy, std::optional<QString>(QStringLiteral("Auto")));
  EXPECT_FALSE(notice().isEmpty());
}

TEST_F(ProcessRulesScreenTest, MasterSwitchAppliesAndRollsBack) {
  addRules({processRule("a", "Browser", "browser")});
  make();
  struct Row {
    const char* what;
    bool fails;
    bool expected;
    const char* notice;
  };
  const Row rows[] = {{"on while connected", false, true, ""},
                      {"off fails: back on", true, true, "core restart failed"},
                      {"off", false, false, ""},
                      {"on fails: back off", true, false, "core restart failed"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reconfigures = 0;
    reconfigureFails = row.fails;
    NoticeHost::of(&window)->dismissCurrent();
    const bool target = !state->enabled().value();
    awaitResult(screen->setEnabled(target));
    drainEvents();
    EXPECT_EQ(reconfigures, 1);
    EXPECT_EQ(state->enabled().value(), row.expected);
    EXPECT_EQ(screen->masterSwitch()->value(), row.expected);
    EXPECT_EQ(notice(), QString::fromUtf8(row.notice));
    EXPECT_FALSE(screen->isBusy());
    EXPECT_TRUE(screen->masterSwitch()->isInteractive());
  }
}

TEST_F(ProcessRulesScreenTest, BusySwitchIgnoresASecondChangeAndSurvivesThePage) {
  addRules({processRule("a", "Browser", "browser")});
  make();
  held = SharedResult<>();
  SharedResult<> first = screen->setEnabled(true);
  drainEvents();
  EXPECT_TRUE(screen->isBusy());
  EXPECT_FALSE(screen->masterSwitch()->isInteractive());
  awaitResult(screen->setEnabled(false));
  EXPECT_EQ(reconfigures, 1);
  delete screen;
  held->complete();
  awaitResult(first);
  EXPECT_TRUE(state->enabled().value());
}

TEST_F(ProcessRulesScreenTest, DeleteAsksAndTheLastRuleTurnsRoutingOff) {
  addRules({processRule("a", "", "lonely.bin")});
  awaitResult(state->setEnabled(true));
  make();
  SharedResult<> asked = screen->confirmDelete(rule(0));
  drainEvents();
  EXPECT_EQ(find<QLabel>(QStringLiteral("confirmation-message"))->text(),
            QStringLiteral("Delete 「lonely.bin」?"));
  ASSERT_TRUE(click(QStringLiteral("confirmation-cancel")));
  awaitResult(asked);
  EXPECT_EQ(ids(), QStringList{"a"});
  asked = screen->confirmDelete(rule(0));
  drainEvents();
  ASSERT_TRUE(click(QStringLiteral("confirmation-confirm")));
  awaitResult(asked);
  awaitResult(state->rules().idle());
  drainEvents();
  EXPECT_TRUE(ids().isEmpty());
  EXPECT_FALSE(state->enabled().value());
  EXPECT_EQ(screen->masterText()->text(), QStringLiteral("Disabled"));
  EXPECT_FALSE(screen->masterSwitch()->isInteractive());
}

TEST_F(ProcessRulesScreenTest, DraggingReordersAndToggleFlips) {
  addRules({processRule("A", "A", "a"), processRule("B", "B", "b"), processRule("C", "C", "c")});
  make();
  ReorderableRowList* list = screen->rulesList();
  test::dragGrip(screen->showRow(0)->findChild<DragGrip*>(), list, QPoint(20, 2 * list->pitch() + 4));
  awaitResult(state->rules().idle());
  EXPECT_EQ(ids(), (QStringList{"B", "A", "C"}));
  QTest::mouseClick(screen->showRow(2)->enabledSwitch(), Qt::LeftButton);
  awaitResult(state->rules().idle());
  EXPECT_FALSE(rule(2).enabled);
}

// A change while routing is on is stored and pushed into the running core.
// Without a core the rules wait for the next connection, silently; a core
// that refused them runs on without them, and the page says why.
TEST_F(ProcessRulesScreenTest, APushTheRunningCoreRefusedIsShown) {
  struct Row {
    const char* what;
    std::exception_ptr failure;
    const char* notice;
  };
  const Row rows[] = {
      {"taken", nullptr, ""},
      {"no running core", std::make_exception_ptr(std::runtime_error("no core")), ""},
      {"refused",
       std::make_exception_ptr(ProcessRulesPushRefused(QStringLiteral("Refused: proxy [X] not found"))),
       "Refused: proxy [X] not found"},
  };
  addRules({processRule("A", "A", "a")});
  awaitResult(state->setEnabled(true));
  make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NoticeHost::of(&window)->dismissCurrent();
    pushFailure = row.failure;
    pushes.clear();
    const bool before = rule(0).enabled;
    QTest::mouseClick(screen->showRow(0)->enabledSwitch(), Qt::LeftButton);
    awaitResult(state->rules().idle());
    drainEvents();
    EXPECT_EQ(pushes.size(), 1u);
    EXPECT_NE(rule(0).enabled, before) << "stored either way";
    EXPECT_EQ(notice(), QString::fromUtf8(row.notice));
  }
}

TEST_F(ProcessRulesScreenTest, Screenshots) {
  make();
  const QString blue = iconFile("blue", QColor(0x3B, 0x82, 0xF6));
  for (const QSize size : {QSize(1920, 1080), QSize(1000, 700)}) {
    window.resize(size);
    for (const char* language : {"en", "zh", "ar"}) {
      setLanguage(QString::fromLatin1(language));
      shoot(window,
            QStringLiteral("process_rules_empty_%1_%2").arg(QString::fromLatin1(language)).arg(size.width()));
    }
  }
  addRules({processRule("a", "Browser <b>bold</b>", "/usr/lib/browser/browser-bin", Action::proxy,
                        QStringLiteral("Tokyo 01"), true, blue),
            processRule("b", "", "mail", Action::direct, std::nullopt, true),
            processRule("c", "Ad monitor with a rather long name that does not fit", "admon", Action::reject,
                        std::nullopt, false, QStringLiteral("/nonexistent.png"))});
  awaitResult(state->setEnabled(true));
  for (const QSize size : {QSize(1920, 1080), QSize(1000, 700)}) {
    window.resize(size);
    for (const char* language : {"en", "zh", "ar"}) {
      setLanguage(QString::fromLatin1(language));
      shoot(window,
            QStringLiteral("process_rules_three_%1_%2").arg(QString::fromLatin1(language)).arg(size.width()));
    }
  }
}

}  // namespace
}  // namespace zelk
