#include <QAccessible>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/widgets/compact_switch.h"
#include "ui/widgets/setting_switch.h"
#include "tests/support/task_runner.h"

namespace zelk::test {
namespace {

// A change action whose outcome the test settles by hand.
struct ScriptedSave {
  std::vector<bool> calls;
  SharedResult<> outcome;
  SettingSwitch::ChangeAction action() {
    return [this](bool value) {
      calls.push_back(value);
      return outcome;
    };
  }
};

void click(SettingSwitch& view) {
  auto* inner = view.findChild<CompactSwitch*>();
  QTest::mouseClick(inner, Qt::LeftButton, {}, inner->rect().center());
}

TEST(SettingSwitch, SavesOptimisticallyAndIgnoresTogglesWhileSaving) {
  ScriptedSave save;
  SettingSwitch view(false, save.action());
  view.show();
  click(view);
  EXPECT_TRUE(view.shownValue());
  EXPECT_TRUE(view.isSaving());
  EXPECT_FALSE(view.findChild<CompactSwitch*>()->isInteractive());
  view.change(false);   // ignored, not queued
  view.rebuild(false);  // the caller's value is ignored while saving
  EXPECT_TRUE(view.shownValue());
  save.outcome.complete();
  EXPECT_FALSE(view.isSaving());
  EXPECT_TRUE(view.shownValue());
  EXPECT_EQ(save.calls, std::vector<bool>{true});
  // Idle again: the switch follows its caller.
  view.rebuild(false);
  EXPECT_FALSE(view.shownValue());
}

TEST(SettingSwitch, FailedSaveReturnsToThePreviousPositionAndShowsTheErrorText) {
  ScriptedSave save;
  std::vector<QString> notices;
  SettingSwitch view(true, save.action(), [&notices](const QString& text) { notices.push_back(text); });
  view.change(false);
  save.outcome.fail(
      std::make_exception_ptr(std::logic_error("Bad state: Unable to update the system startup entry")));
  EXPECT_TRUE(view.shownValue());
  EXPECT_FALSE(view.isSaving());
  EXPECT_EQ(notices,
            std::vector<QString>{QStringLiteral("Bad state: Unable to update the system startup entry")});

  // Without a notice host the switch only reverts.
  ScriptedSave quiet;
  SettingSwitch silent(true, quiet.action());
  silent.change(false);
  quiet.outcome.fail(std::make_exception_ptr(std::runtime_error("denied")));
  EXPECT_TRUE(silent.shownValue());
}

TEST(SettingSwitch, WithoutAnActionItIsDisabledAndNeverMoves) {
  SettingSwitch view(true);
  view.show();
  click(view);
  view.change(false);
  EXPECT_TRUE(view.shownValue());
  EXPECT_FALSE(view.isInteractive());
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
  EXPECT_TRUE(accessible->state().disabled);
  EXPECT_TRUE(accessible->state().checked);
}

TEST(SettingSwitch, DisposalWhileSavingAbandonsTheUpdatesButNotTheSave) {
  ScriptedSave save;
  std::vector<QString> notices;
  auto* view =
      new SettingSwitch(false, save.action(), [&notices](const QString& text) { notices.push_back(text); });
  view->change(true);
  delete view;
  save.outcome.fail(std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(save.calls, std::vector<bool>{true});
}

}  // namespace
}  // namespace zelk::test
