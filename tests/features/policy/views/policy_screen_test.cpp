#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

#include "features/policy/state/policy_services.h"
#include "features/policy/views/policy_screen.h"
#include "features/policy/views/rule_editor.h"
#include "tests/features/policy/support/policy_views_fixture.h"
#include "tests/support/language_direction.h"
#include "tests/support/test_env.h"
#include "ui/widgets/reorderable_row_list.h"
#include "ui/widgets/toolbar_button.h"

namespace zelk {
namespace {

using test::awaitResult;
using test::drainEvents;

using test::domainRule;

class PolicyScreenTest : public test::PolicyViewsFixture {
 protected:
  void make(PolicyFileDialogs dialogs = {}) {
    screen =
        new PolicyScreen({*providers, *drafts, *actions, connection.seam(), std::move(dialogs)}, &window);
    layout->addWidget(screen);
    show();
  }
  void edit() {
    drafts->addRule(domainRule("edited.example"));
    drainEvents();
  }
  PolicyScreen* screen = nullptr;
};

TEST_F(PolicyScreenTest, HeaderFollowsTheDraft) {
  const PolicyRef work = saveCustom("Work", {domainRule("a")});
  select(work);
  make();
  struct Row {
    const char* what;
    std::function<void()> step;
    const char* status;
    const char* undo;
    bool enabled;
  };
  const Row rows[] = {
      {"clean", [] {}, "Editing · Work", "Undo", false},
      {"dirty", [this] { edit(); }, "Editing · Work *", "Undo", true},
      {"undone", [this] { drafts->undo(); }, "Editing · Work", "Undo", false},
      {"new", [this] { awaitResult(screen->listPanel()->createNew()); }, "Editing · New policy *", "Cancel",
       true},
      {"cancelled", [this] { screen->undoButton()->click(); }, "Editing · Work", "Undo", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.step();
    drainEvents();
    EXPECT_EQ(screen->statusText()->text(), QString::fromUtf8(row.status));
    EXPECT_EQ(screen->statusText()->color() == QColor(0xFFF59E0B), row.enabled);
    EXPECT_EQ(screen->undoButton()->text(), QString::fromUtf8(row.undo));
    EXPECT_EQ(screen->undoButton()->isEnabled(), row.enabled);
    EXPECT_EQ(screen->saveButton()->isEnabled(), row.enabled);
    EXPECT_TRUE(screen->exportButton()->isEnabled());
  }
}

TEST_F(PolicyScreenTest, WithoutADraftOnlyImportShows) {
  const auto unreadable = unreadableProviders();
  PolicyDraftNotifier none(*unreadable);
  PolicyEditorActions noActions(*unreadable, none, question.function());
  PolicyScreen page({*unreadable, none, noActions, connection.seam(), {}});
  EXPECT_TRUE(page.saveButton()->isHidden());
  EXPECT_TRUE(page.undoButton()->isHidden());
  EXPECT_TRUE(page.exportButton()->isHidden());
  EXPECT_TRUE(page.statusText()->isHidden());
  EXPECT_FALSE(page.importButton()->isHidden());
  noActions.dispose();
}

TEST_F(PolicyScreenTest, SavingReconfiguresOnlyForTheActivePolicy) {
  const PolicyRef work = saveCustom("Work", {domainRule("a")});
  const PolicyRef other = saveCustom("Other", {domainRule("b")});
  struct Row {
    const char* what;
    std::optional<std::int64_t> activeId;  // stored "last_policy_id"
    PolicyRef edited;
    QStringList calls;
  };
  const Row rows[] = {
      {"not the active one", other->id, work, {}},
      {"the active one", work->id, work, {"reconfigure"}},
      // A fresh install has no active id yet: the first policy is the one
      // every connection uses, and saving it must reach the core.
      {"no active id stored, first policy",
       std::nullopt,
       providers->list().current().front(),
       {"reconfigure"}},
  };
  make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    connection.calls.clear();
    providers->activePolicyId().set(row.activeId);
    select(row.edited);
    edit();
    awaitResult(screen->save());
    EXPECT_EQ(connection.calls, row.calls);
    EXPECT_EQ(notice(), QStringLiteral("Saved 「") + row.edited->name + QStringLiteral("」"));
    EXPECT_FALSE(drafts->isDirty());
    NoticeHost::of(&window)->dismissCurrent();
  }
}

TEST_F(PolicyScreenTest, TwoQuickSavesSaveOnceAndFailuresAreShown) {
  const PolicyRef work = saveCustom("Work", {domainRule("a")});
  providers->activePolicyId().set(work->id);
  select(work);
  make();
  edit();
  connection.hold = SharedResult<>();
  SharedResult<> first = screen->save();
  SharedResult<> second = screen->save();
  drainEvents();
  EXPECT_TRUE(second.isDone());
  EXPECT_FALSE(first.isDone());
  EXPECT_FALSE(screen->saveButton()->isEnabled());
  connection.hold->fail(std::make_exception_ptr(std::runtime_error("restart failed")));
  awaitResult(first);
  EXPECT_EQ(connection.calls, QStringList{"reconfigure"});
  // The policy is stored although the core could not take it.
  EXPECT_EQ(notice(), QStringLiteral("Save failed: restart failed"));
  EXPECT_EQ(providers->list().current().back()->ruleCount(), 2);
}

// The router's leave guard asks over the policy page, whichever window is
// active (none while another program has the focus); with the page gone it
// still answers.
TEST_F(PolicyScreenTest, TheLeaveGuardAsksOverThePage) {
  const PolicyRef work = saveCustom("Work", {domainRule("a")});
  select(work);
  make();
  edit();
  PolicyLeaveGuard guard(*actions);
  question.answer = false;
  EXPECT_FALSE(awaitResult(guard.confirmDiscard()));
  EXPECT_EQ(question.asked, 1);
  EXPECT_EQ(question.context.data(), screen);

  delete screen;
  screen = nullptr;
  EXPECT_EQ(actions->page(), nullptr);
  question.answer = true;
  EXPECT_TRUE(awaitResult(guard.confirmDiscard()));
  EXPECT_EQ(question.asked, 2);
}

TEST_F(PolicyScreenTest, APageGoneDuringTheSaveIsLeftAlone) {
  const PolicyRef work = saveCustom("Work", {domainRule("a")});
  providers->activePolicyId().set(work->id);
  select(work);
  make();
  edit();
  connection.hold = SharedResult<>();
  SharedResult<> saving = screen->save();
  drainEvents();
  delete screen;
  connection.hold->complete();
  awaitResult(saving);
  EXPECT_EQ(notice(), QString());
}

TEST_F(PolicyScreenTest, ExportThenImportThroughFiles) {
  const PolicyRef work = saveCustom("Work", {domainRule("a"), domainRule("b")});
  select(work);
  const QString path = test::sandboxRoot() + QStringLiteral("/work.zelk-policy.json");
  PolicyFileDialogs dialogs;
  dialogs.save = [path](QWidget*, const QString&, const QString&) {
    return SharedResult<std::optional<QString>>::completed(path);
  };
  dialogs.open = [path](QWidget*, const QString&) {
    return SharedResult<std::optional<QString>>::completed(path);
  };
  make(dialogs);
  awaitResult(screen->exportConfiguration());
  drainEvents();
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_EQ(notice(), QStringLiteral("Configuration exported to ") + path);
  NoticeHost::of(&window)->dismissCurrent();
  awaitResult(screen->importConfiguration());
  EXPECT_EQ(notice(), QStringLiteral("Configuration imported. Review and save it."));
  EXPECT_EQ(screen->undoButton()->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(drafts->value()->draft->ruleCount(), 2);
  EXPECT_TRUE(screen->saveButton()->isEnabled());
}

TEST_F(PolicyScreenTest, Screenshots) {
  const PolicyRef work = saveCustom(
      "Work <b>office</b> 🌐",
      {domainRule("mail.example.com", "443"), Rule(RuleType::geoip, "cn,private", RuleAction::direct),
       Rule(RuleType::match, {}, RuleAction::proxy)},
      "Office traffic, with a long description that goes on and on to see the cut");
  saveCustom("قواعد عربية طويلة جدا للتجربة", {domainRule("a")});
  select(work);
  make();
  struct Shot {
    const char* name;
    std::function<void()> step;
  };
  const Shot shots[] = {
      {"clean", [] {}},
      {"dirty", [this] { edit(); }},
      {"new", [this] { awaitResult(screen->listPanel()->createNew()); }},
      {"activating",
       [this, work] {
         drafts->discard();
         providers->activatingPolicyId().set(work->id);
       }},
  };
  for (const QSize size : {QSize(1920, 1080), QSize(1000, 700)}) {
    window.resize(size);
    for (const char* language : {"en", "zh", "ar"}) {
      setLanguage(QString::fromLatin1(language));
      for (const Shot& shot : shots) {
        shot.step();
        drainEvents();
        shoot(window, QStringLiteral("policy_%1_%2_%3")
                          .arg(QString::fromLatin1(shot.name), QString::fromLatin1(language))
                          .arg(size.width()));
      }
      providers->activatingPolicyId().set(std::nullopt);
      drafts->discard();
    }
  }
  const auto unreadable = unreadableProviders();
  PolicyDraftNotifier none(*unreadable);
  PolicyEditorActions noActions(*unreadable, none, question.function());
  QWidget bare;
  bare.resize(1000, 700);
  auto* column = new QVBoxLayout(&bare);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new PolicyScreen({*unreadable, none, noActions, connection.seam(), {}}));
  for (const char* language : {"en", "zh", "ar"}) {
    DesktopLocaleScope::set(&bare, QString::fromLatin1(language));
    test::setLanguageDirection(bare, QString::fromLatin1(language));
    bare.show();
    ASSERT_FALSE(none.value());
    shoot(bare, QStringLiteral("policy_no_draft_%1").arg(QString::fromLatin1(language)));
  }
  noActions.dispose();
}

}  // namespace
}  // namespace zelk
