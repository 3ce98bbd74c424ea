/*
 * Drives the policy list panel through its tiles, buttons and confirmation dialogs, and checks the
 * selection, the calls to the connection and the notices that follow. Deleting and restoring
 * return a result that finishes only after the dialog is answered. Tests therefore start the
 * action, drain events so the dialog appears, click an answer and only then await the result.
 * Changes made through the providers reach the tiles after events are drained.
 */
#include <QLabel>

#include <gtest/gtest.h>

#include "ui/widgets/overflow_tooltip_text.h"
#include "features/policy/views/policy_list_panel.h"
#include "tests/features/policy/support/policy_views_fixture.h"

namespace zelk {
namespace {

using test::awaitResult;
using test::drainEvents;

using test::domainRule;

class PolicyListPanelTest : public test::PolicyViewsFixture {
 protected:
  void make() {
    panel = new PolicyListPanel(*providers, *drafts, *actions, connection.seam(), &window);
    // The layout hands the panel to the window, which deletes it; the pointer kept here does not
    // own it.
    layout->addWidget(panel);
    show();
  }
  // Searches the panel's current tiles on every call and gives null when the policy has none,
  // which is how tests see that a policy was deleted.
  PolicyTile* tile(std::int64_t id) const {
    for (PolicyTile* t : panel->tiles()) {
      if (t->policyId() == id) return t;
    }
    return nullptr;
  }
  // Works only while the dialog is shown, so events have to be drained after starting the action.
  void answerConfirmation(bool yes) {
    ASSERT_TRUE(click(QString::fromLatin1(yes ? "confirmation-confirm" : "confirmation-cancel")));
  }
  PolicyListPanel* panel = nullptr;
};

TEST_F(PolicyListPanelTest, SectionsAndWhichTilesMayBeDeleted) {
  make();
  EXPECT_NE(find<QWidget>(QStringLiteral("no-custom-policies")), nullptr);
  const PolicyRef a = saveCustom("A", {domainRule("a")});
  const PolicyRef b = saveCustom("B", {domainRule("b")});
  drainEvents();
  EXPECT_EQ(find<QWidget>(QStringLiteral("no-custom-policies")), nullptr);
  providers->activePolicyId().set(a->id);
  drainEvents();
  struct Row {
    const char* what;
    std::int64_t id;
    bool deletable;
  };
  // Built-ins and the active policy never have a trash control.
  for (const Row& row :
       {Row{"built-in", 1, false}, Row{"active", *a->id, false}, Row{"other", *b->id, true}}) {
    SCOPED_TRACE(row.what);
    ASSERT_NE(tile(row.id), nullptr);
    EXPECT_EQ(tile(row.id)->deleteButton() != nullptr, row.deletable);
  }
  EXPECT_EQ(tile(*a->id)->activateButton()->text(), QStringLiteral("Active"));
  EXPECT_EQ(tile(*b->id)->activateButton()->text(), QStringLiteral("Activate"));
  // During an activation or a save nothing can be deleted or restored.
  providers->activatingPolicyId().set(b->id);
  drainEvents();
  // Policy B had a delete button a moment ago; the activation under way takes it away.
  EXPECT_EQ(tile(*b->id)->deleteButton(), nullptr);
  EXPECT_FALSE(tile(1)->activateButton()->isEnabled());
  EXPECT_FALSE(find<QWidget>(QStringLiteral("restore-built-in-policies"))->isEnabled());
  providers->activatingPolicyId().set(std::nullopt);
  actions->saveInProgress().set(true);
  drainEvents();
  EXPECT_EQ(tile(*b->id)->deleteButton(), nullptr);
  // Back to idle, so the fixture is not torn down with a save marked as running.
  actions->saveInProgress().set(false);
}

TEST_F(PolicyListPanelTest, SelectingAsksTheGuardOnlyForAnotherPolicy) {
  const PolicyRef a = saveCustom("A", {domainRule("a")});
  select(a);
  make();
  // Choosing the policy that is already selected ends without a question.
  awaitResult(panel->select(*a->id));
  EXPECT_EQ(question.asked, 0);
  // Unsaved edits and "keep editing": selection and edits stay.
  drafts->addRule(domainRule("edit"));
  question.answer = false;
  awaitResult(panel->select(1));
  // The answer was no, so both the selection and the added rule have to be unchanged.
  EXPECT_EQ(providers->selectedPolicyId().value(), a->id);
  EXPECT_TRUE(drafts->isDirty());
  question.answer = true;
  // Clicks at 30, 10 inside the tile; without a point the click would go to the centre.
  QTest::mouseClick(tile(1), Qt::LeftButton, {}, QPoint(30, 10));
  test::drainEvents();
  EXPECT_EQ(providers->selectedPolicyId().value(), std::optional<std::int64_t>(1));
}

TEST_F(PolicyListPanelTest, ActivationUsesTheSavedVersionAndReportsFailures) {
  const PolicyRef a = saveCustom("Saved name", {domainRule("a")});
  select(a);
  make();
  // Changes the draft only. The list still holds "Saved name", and that is what the connection
  // must receive.
  drafts->update(drafts->value()->draft->copyWith({.name = QStringLiteral("Edited")}));
  tile(*a->id)->activateButton()->click();
  drainEvents();
  EXPECT_EQ(connection.calls, QStringList{"select:Saved name"});
  connection.fail = true;
  tile(1)->activateButton()->click();
  drainEvents();
  // The notice shows the connection's error text alone, without a prefix such as the one used for
  // a failed delete.
  EXPECT_EQ(notice(), QStringLiteral("core refused"));
}

TEST_F(PolicyListPanelTest, DeletingTheSelectedPolicyMovesTheSelection) {
  const PolicyRef a = saveCustom("A", {domainRule("a")});
  const PolicyRef b = saveCustom("B", {domainRule("b")});
  select(b);
  make();
  // An unselected policy: no guard, the selection stays.
  SharedResult<> removal = panel->confirmDelete(*a);
  // The confirmation has to be on screen before it can be clicked. Awaiting the removal here would
  // wait for an answer that is not given yet.
  drainEvents();
  answerConfirmation(true);
  awaitResult(removal);
  EXPECT_EQ(question.asked, 0);
  EXPECT_EQ(providers->selectedPolicyId().value(), b->id);
  EXPECT_EQ(tile(*a->id), nullptr);
  // "Cancel" keeps it.
  removal = panel->confirmDelete(*b);
  drainEvents();
  answerConfirmation(false);
  awaitResult(removal);
  // The policy is still listed after "cancel", so the next step can delete it.
  EXPECT_NE(tile(*b->id), nullptr);
  // The selected policy with unsaved edits passes the leave guard first.
  drafts->addRule(domainRule("edit"));
  removal = panel->confirmDelete(*b);
  drainEvents();
  answerConfirmation(true);
  awaitResult(removal);
  // This is the first question in the test: neither the unselected policy nor the cancelled
  // deletion led to one.
  EXPECT_EQ(question.asked, 1);
  // The deleted policy was selected, so the selection falls back to the first policy.
  EXPECT_EQ(providers->selectedPolicyId().value(), std::optional<std::int64_t>(1));
}

TEST_F(PolicyListPanelTest, DeletingTheActivePolicyIsRefusedWithANotice) {
  const PolicyRef a = saveCustom("A", {domainRule("a")});
  // Makes the policy active before the panel is built, so its tile has no delete button and the
  // test calls the deletion directly.
  providers->activePolicyId().set(a->id);
  make();
  SharedResult<> removal = panel->confirmDelete(*a);
  drainEvents();
  answerConfirmation(true);
  awaitResult(removal);
  // Only the prefix is compared, as the reason after it comes from the refused removal.
  EXPECT_TRUE(notice().startsWith(QStringLiteral("Delete failed: "))) << notice().toStdString();
  EXPECT_NE(tile(*a->id), nullptr);
}

TEST_F(PolicyListPanelTest, RestoreReconfiguresOnlyForABuiltInActivePolicy) {
  struct Row {
    const char* what;
    bool customActive;
    bool fail;
    QStringList calls;
    const char* notice;
  };
  // Restoring changes built-in policies only, so the connection is reconfigured when one of them
  // is active and left alone when a custom one is. In the last row the call is made and recorded,
  // but its failure becomes the notice.
  const Row rows[] = {
      {"built-in active", false, false, {"reconfigure"}, "Built-in policies restored"},
      {"custom active", true, false, {}, "Built-in policies restored"},
      {"reconfigure fails", false, true, {"reconfigure"}, "Restore failed: core refused"},
  };
  make();
  const PolicyRef custom = saveCustom("Mine", {domainRule("a")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    connection.calls.clear();
    connection.fail = row.fail;
    providers->activePolicyId().set(row.customActive ? custom->id : std::optional<std::int64_t>(2));
    // The first two rows expect the same text, so a notice left over from one could pass for that
    // of the next.
    NoticeHost::of(&window)->dismissCurrent();
    SharedResult<> restore = panel->confirmRestoreBuiltins();
    drainEvents();
    answerConfirmation(true);
    awaitResult(restore);
    EXPECT_EQ(connection.calls, row.calls);
    EXPECT_EQ(notice(), QString::fromUtf8(row.notice));
  }
}

TEST_F(PolicyListPanelTest, NewPolicyOpensAnUnsavedDraft) {
  make();
  const std::size_t before = providers->list().current().size();
  ASSERT_TRUE(click(QStringLiteral("new-policy")));
  // Stops the test if no draft was opened, as the next line reads from it.
  ASSERT_TRUE(drafts->value());
  const Policy& draft = *drafts->value()->draft;
  EXPECT_FALSE(draft.id.has_value());
  EXPECT_EQ(draft.name, QStringLiteral("New policy"));
  EXPECT_EQ(draft.description, QStringLiteral("Custom routing rules"));
  EXPECT_EQ(draft.emoji, QStringLiteral("✨"));
  EXPECT_TRUE(draft.rules.empty());
  // The new policy exists only as a draft; the list does not grow before it is saved.
  EXPECT_EQ(providers->list().current().size(), before);
}

TEST_F(PolicyListPanelTest, MarkupInNamesShowsLiterally) {
  // The name holds a tag, a line break and a character that reverses the text direction. The tile
  // has to show the tag as plain characters and keep the name on one line.
  const PolicyRef odd = saveCustom("<img src=x>\nline two \u202Eabc", {domainRule("a")});
  make();
  auto* name = tile(*odd->id)->findChild<OverflowTooltipText*>(QStringLiteral("policy-tile-name"));
  EXPECT_FALSE(name->text().contains(QLatin1Char('\n')));
  EXPECT_TRUE(name->text().startsWith(QStringLiteral("<img src=x>")));
}

}  // namespace
}  // namespace zelk
