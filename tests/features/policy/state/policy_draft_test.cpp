/*
 * Runs the policy draft and its save and discard actions against a settings box on disk, with the
 * leave question answered by hand. The fixture loads the providers first, then builds the draft
 * over them and the actions over both, so a change of the list or of the selected policy reaches
 * the draft. Tests edit the draft, save or ask to leave, then read back the draft, the selection
 * and the question count. An answer can be completed only after the question was asked, since
 * asking replaces the pending result.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>

#include "features/policy/state/policy_draft.h"
#include "features/policy/widgets/policy_discard_dialog.h"
#include "tests/features/policy/support/policy_state_fixture.h"

using namespace zelk;
using test::awaitResult;

namespace {

Rule rule(const char* value) { return Rule(RuleType::domain, QString::fromUtf8(value), RuleAction::proxy); }

// A question the test answers by hand.
struct ScriptedQuestion {
  int asked = 0;
  SharedResult<std::optional<bool>> pending;
  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // actions. The fixture declares it before them, and members are destroyed in reverse order.
  DiscardQuestion function() {
    return [this](QWidget*) {
      ++asked;
      pending = SharedResult<std::optional<bool>>();
      return pending;
    };
  }
};

class PolicyDraftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providers = std::make_unique<PolicyProviders>(*s.storage, QStringLiteral("en"));
    awaitResult(providers->list().settled());
    drafts = std::make_unique<PolicyDraftNotifier>(*providers);
    actions = std::make_unique<PolicyEditorActions>(*providers, *drafts, question.function());
  }
  // Reads the draft's rules in order. Needs an open draft, as nothing here checks for a missing
  // one.
  QStringList values() const {
    QStringList out;
    for (const Rule& r : drafts->value()->draft->rules) out << r.value;
    return out;
  }
  // A saved custom policy A, B, C, D, selected.
  void selectCustom() {
    Policy p;
    p.name = QStringLiteral("Mine");
    p.rules = {rule("A"), rule("B"), rule("C"), rule("D")};
    const PolicyRef saved = awaitResult(providers->list().save(p));
    providers->selectedPolicyId().set(saved->id);
  }

  test::PolicyStore s;
  ScriptedQuestion question;
  std::unique_ptr<PolicyProviders> providers;
  std::unique_ptr<PolicyDraftNotifier> drafts;
  std::unique_ptr<PolicyEditorActions> actions;
};

TEST_F(PolicyDraftTest, ReorderCountsPositionsBeforeTheRemoval) {
  selectCustom();
  struct Row {
    int from, to;
    const char* expected;
  };
  // The target index is counted while the moved rule is still in the list. For 0 to 3, A goes
  // before the rule at index 3, which is D, giving B,C,A,D. So 1 to 2 changes nothing, 4 means the
  // end, and a source of 7, outside the list, is ignored.
  const Row rows[] = {
      {0, 3, "B,C,A,D"}, {3, 0, "D,A,B,C"}, {1, 2, "A,B,C,D"}, {0, 4, "B,C,D,A"}, {7, 0, "A,B,C,D"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    // Takes back the row before, because the expected orders all start from A,B,C,D.
    drafts->undo();
    drafts->reorder(row.from, row.to);
    EXPECT_EQ(values().join(QLatin1Char(',')), QString::fromLatin1(row.expected));
  }
}

TEST_F(PolicyDraftTest, DirtinessComparesContentNotIds) {
  selectCustom();
  EXPECT_FALSE(drafts->isDirty());
  // A copy, not a reference: it has to keep the original value and id while the draft's own rule
  // is changed below.
  const Rule first = drafts->value()->draft->rules[0];
  drafts->updateRule(first.id, first.copyWith({.value = QStringLiteral("changed")}));
  EXPECT_TRUE(drafts->isDirty());
  drafts->updateRule(first.id, first);
  EXPECT_FALSE(drafts->isDirty());
  // Built from type, value and action alone, so it has an id of its own but the same content, and
  // the draft still counts as unchanged.
  Rule sameButNewId(first.type, first.value, first.action);
  drafts->updateRule(first.id, sameButNewId);
  EXPECT_FALSE(drafts->isDirty());
  drafts->updateRule(QStringLiteral("no-such-id"), rule("X"));
  EXPECT_EQ(values().join(QLatin1Char(',')), QStringLiteral("A,B,C,D"));
}

TEST_F(PolicyDraftTest, ADirtyDraftSurvivesAListReloadButNotAnotherSelection) {
  selectCustom();
  drafts->addRule(rule("E"));
  // A new language reloads the list under the open draft. The fifth rule must still be there
  // afterwards.
  providers->list().setLanguage(QStringLiteral("zh"));
  awaitResult(providers->list().settled());
  EXPECT_TRUE(drafts->isDirty());
  EXPECT_EQ(values().size(), 5);
  // Setting the id directly goes past the leave question, so the edits are dropped and policy 2 is
  // loaded at once.
  providers->selectedPolicyId().set(2);
  EXPECT_FALSE(drafts->isDirty());
  EXPECT_EQ(drafts->value()->draft->id, 2);
}

TEST_F(PolicyDraftTest, SavingANewPolicySelectsIt) {
  Policy fresh;
  fresh.name = QStringLiteral("New");
  fresh.rules = {rule("a")};
  drafts->startNew(fresh);
  EXPECT_TRUE(drafts->isDirty());
  const PolicyRef saved = awaitResult(actions->save());
  ASSERT_TRUE(saved);
  // The box held no custom policies, and numbering for those starts at 1001, clear of the built-in
  // ids 1 to 4.
  EXPECT_EQ(saved->id, 1001);
  EXPECT_EQ(providers->selectedPolicyId().value(), 1001);
  EXPECT_FALSE(drafts->isDirty());
  EXPECT_FALSE(actions->saveInProgress().value());
  EXPECT_EQ(awaitResult(actions->save()), nullptr);  // nothing left to save
}

TEST_F(PolicyDraftTest, ASaveWhoseWriteFailsKeepsTheDraftForAnotherTry) {
  Policy fresh;
  fresh.name = QStringLiteral("New");
  fresh.rules = {rule("a")};
  drafts->startNew(fresh);
  const auto listBefore = providers->list().current();
  const auto selectedBefore = providers->selectedPolicyId().value();
  // Covers one write only, so the second save below goes through without a reset.
  s.files->failingWrites = 1;
  EXPECT_ANY_THROW(awaitResult(actions->save()));
  EXPECT_FALSE(actions->saveInProgress().value());
  EXPECT_TRUE(drafts->isDirty());
  EXPECT_EQ(values(), QStringList{QStringLiteral("a")});
  EXPECT_EQ(providers->list().current(), listBefore);
  EXPECT_EQ(providers->selectedPolicyId().value(), selectedBefore);

  const PolicyRef saved = awaitResult(actions->save());
  ASSERT_TRUE(saved);
  EXPECT_EQ(providers->selectedPolicyId().value(), saved->id);
  EXPECT_FALSE(drafts->isDirty());
}

TEST_F(PolicyDraftTest, AnEditDuringTheSaveStaysWithTheSavedPolicy) {
  Policy fresh;
  fresh.name = QStringLiteral("New");
  fresh.rules = {rule("a")};
  drafts->startNew(fresh);
  // Not awaited yet, so that the added rule falls between the start of the save and its end.
  const SharedResult<PolicyRef> saving = actions->save();
  EXPECT_TRUE(actions->saveInProgress().value());
  drafts->addRule(rule("b"));
  // Leaving while the save runs is refused without a question.
  EXPECT_FALSE(awaitResult(actions->confirmDiscard(nullptr)));
  EXPECT_EQ(question.asked, 0);
  const PolicyRef saved = awaitResult(saving);
  // The save took the draft as it was when called, with one rule. The draft then adopts the new id
  // but keeps "b", which leaves it dirty against the saved policy.
  EXPECT_EQ(saved->rules.size(), 1u);
  EXPECT_EQ(drafts->value()->draft->id, 1001);
  EXPECT_EQ(values(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
  EXPECT_TRUE(drafts->isDirty());
}

TEST_F(PolicyDraftTest, OneQuestionAtATimeAndYesShowsTheSelectedPolicy) {
  Policy fresh;
  fresh.name = QStringLiteral("New");
  fresh.rules = {rule("a")};
  drafts->startNew(fresh);
  const SharedResult<bool> first = actions->confirmDiscard(nullptr);
  EXPECT_EQ(question.asked, 1);
  // With the first question still open, a second request is answered with no at once and asks
  // nothing.
  EXPECT_FALSE(awaitResult(actions->confirmDiscard(nullptr)));
  EXPECT_EQ(question.asked, 1);
  question.pending.complete(std::optional<bool>(true));
  EXPECT_TRUE(awaitResult(first));
  // Nothing was selected by hand, so dropping the new draft brings back policy 1.
  EXPECT_EQ(drafts->value()->draft->id, 1);

  // No and a dismissed dialog both keep the draft.
  for (std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    drafts->startNew(fresh);
    const SharedResult<bool> asked = actions->confirmDiscard(nullptr);
    question.pending.complete(answer);
    EXPECT_FALSE(awaitResult(asked));
    // A missing id shows that the unsaved new policy is still the draft.
    EXPECT_FALSE(drafts->value()->draft->id.has_value());
  }
  // A clean draft needs no question.
  drafts->discard();
  EXPECT_TRUE(awaitResult(actions->confirmDiscard(nullptr)));
  // One question from the first part and two from the loop; the clean draft added none.
  EXPECT_EQ(question.asked, 3);
}

TEST_F(PolicyDraftTest, AViewGoneBeforeTheAnswerKeepsTheDraft) {
  auto view = std::make_unique<QWidget>();
  view->show();
  Policy fresh;
  fresh.name = QStringLiteral("New");
  fresh.rules = {rule("a")};
  drafts->startNew(fresh);
  const SharedResult<bool> asked = actions->confirmDiscard(view.get());
  // The view is destroyed while its question is open, so even a yes must not discard the draft.
  view.reset();
  question.pending.complete(std::optional<bool>(true));
  EXPECT_FALSE(awaitResult(asked));
  EXPECT_FALSE(drafts->value()->draft->id.has_value());
}

TEST_F(PolicyDraftTest, TheRealDialogAsksWithKeepEditingFocused) {
  PolicyEditorActions real(*providers, *drafts, &askDiscardPolicyChanges);
  QWidget view;
  view.show();
  selectCustom();
  drafts->addRule(rule("E"));
  const SharedResult<bool> asked = real.confirmDiscard(&view);
  // The question is a modal dialog inside the asking view's window.
  QWidget* dialog = view.findChild<QWidget*>(QStringLiteral("policy-unsaved-changes-dialog"));
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return dialog->isVisible(); }));
  auto* keep = dialog->findChild<QPushButton*>(QStringLiteral("policy-keep-editing"));
  auto* discard = dialog->findChild<QPushButton*>(QStringLiteral("policy-discard-changes"));
  ASSERT_TRUE(keep && discard);
  // Focus depends on the platform making the window active, so being the default button is
  // accepted as well.
  EXPECT_TRUE(keep->hasFocus() || keep->isDefault());
  discard->click();
  EXPECT_TRUE(awaitResult(asked));
  EXPECT_FALSE(drafts->isDirty());
}

}  // namespace
