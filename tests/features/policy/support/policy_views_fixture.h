#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/notice_host.h"
#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/policy/views/policy_list_panel.h"
#include "tests/features/policy/support/policy_state_fixture.h"
#include "tests/support/view_test_helpers.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

// The connection as the policy screens see it: records each call, fails or
// holds its answer on demand.
struct FakePolicyConnection {
  QStringList calls;
  bool fail = false;
  std::optional<SharedResult<>> hold;

  // A held result wins over a failure, and without either the call succeeds at once. The test
  // keeps its own handle on a held result to complete it later.
  SharedResult<> answer() {
    if (hold) return *hold;
    if (fail) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("core refused")));
    return SharedResult<>::completed();
  }
  // Both functions note the call before answering, so a refused call is recorded too. They point
  // back to this object, which has to outlive the view using them.
  PolicyConnection seam() {
    return {[this](const Policy& policy) {
              calls << QStringLiteral("select:") + policy.name;
              return answer();
            },
            [this]() {
              calls << QStringLiteral("reconfigure");
              return answer();
            }};
  }
};

// The leave guard's question, answered by the test.
struct AnsweredQuestion {
  int asked = 0;
  // Yes unless the test changes it; an empty value stands for a dismissed dialog.
  std::optional<bool> answer = true;
  // Becomes null by itself when the view is destroyed, so it can be checked after that.
  QPointer<QWidget> context;  // the view asked over, last time
  DiscardQuestion function() {
    return [this](QWidget* over) {
      ++asked;
      context = over;
      // Already completed when returned, so the answer has to be set before the step that asks.
      return SharedResult<std::optional<bool>>::completed(answer);
    };
  }
};

// Holders on a settings box in the sandbox, and a shown window with notices.
class PolicyViewsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    providers = std::make_unique<PolicyProviders>(*store.storage, QStringLiteral("en"));
    awaitResult(providers->list().settled());
    drafts = std::make_unique<PolicyDraftNotifier>(*providers);
    actions = std::make_unique<PolicyEditorActions>(*providers, *drafts, question.function());
    window.resize(1000, 700);
    layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    NoticeHost::install(&window, clock);
  }
  // Runs before the members are destroyed, so the draft and providers still exist at this point.
  void TearDown() override { actions->dispose(); }

  // The assertion leaves only this function when the window does not appear; the calling test
  // carries on.
  void show() {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    drainEvents();
  }
  // Holders over a stored list that cannot be read: no list, no draft.
  std::unique_ptr<PolicyProviders> unreadableProviders() {
    // A number as name makes the load fail. The fixture's own providers have loaded already and
    // keep their list.
    store.put(PolicyListNotifier::kCustomKey, nlohmann::ordered_json::array({{{"id", 1001}, {"name", 5}}}));
    auto made = std::make_unique<PolicyProviders>(*store.storage, QStringLiteral("en"));
    awaitResult(made->list().settled());
    return made;
  }
  QString notice() const { return NoticeHost::of(&window)->currentText(); }
  // A saved custom policy with the given rules.
  PolicyRef saveCustom(const char* name, std::vector<Rule> rules, const char* description = "") {
    Policy p;
    p.name = QString::fromUtf8(name);
    p.description = QString::fromUtf8(description);
    p.emoji = QStringLiteral("🌐");
    p.rules = std::move(rules);
    return awaitResult(providers->list().save(p));
  }
  void select(const PolicyRef& policy) {
    // Sets the selection directly, without the leave question.
    providers->selectedPolicyId().set(policy->id);
    drainEvents();
  }
  template <typename T = QAbstractButton>
  T* find(const QString& name) const {
    return findShown<T>(name);
  }
  bool click(const QString& name) { return clickShown(name); }
  static void shoot(QWidget& widget, const QString& name) { shootWidget(widget, name); }
  void setLanguage(const QString& language) { setWindowLanguage(window, language); }

  FakeClock clock;
  PolicyStore store;
  AnsweredQuestion question;
  FakePolicyConnection connection;
  std::unique_ptr<PolicyProviders> providers;
  std::unique_ptr<PolicyDraftNotifier> drafts;
  std::unique_ptr<PolicyEditorActions> actions;
  // Declared after the objects its views refer to, so it is destroyed before them and takes its
  // child views along.
  QWidget window;
  QVBoxLayout* layout = nullptr;
};

inline Rule domainRule(const char* value, const char* port = "") {
  return Rule(RuleType::domain, QString::fromUtf8(value), RuleAction::proxy, std::nullopt,
              RuleDnsMode::automatic, RuleNetwork::any, QString::fromUtf8(port));
}

// Presses a grip, moves it to `to` (in the grip's parent list) and releases.
inline void dragGrip(QWidget* grip, QWidget* list, QPoint to) {
  const QPoint start = grip->rect().center();
  const QPoint global = grip->mapToGlobal(start);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(start), QPointF(global), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(grip, &press);
  // The target is given in the list's coordinates, but the events go to the grip, so it is
  // converted by way of the screen position.
  const QPoint target = list->mapToGlobal(to);
  const QPoint local = grip->mapFromGlobal(target);
  // A move has no button that caused it, only the left one held down; in the release below it is
  // the other way round.
  QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(target), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(grip, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), QPointF(target), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(grip, &release);
  drainEvents();
}

// Opens a drop-down's menu and clicks the option at `index`, as a user does.
inline bool pickOption(DesktopDropdownBase* dropdown, int index) {
  QTest::mouseClick(dropdown, Qt::LeftButton);
  drainEvents();
  QWidget* menu = dropdown->menu();
  // No menu or no row at that index gives false, so a test can assert that the choice was really
  // made.
  if (menu == nullptr) return false;
  auto* row = menu->findChild<QWidget*>(QStringLiteral("desktop-dropdown-row-%1").arg(index));
  if (row == nullptr) return false;
  QTest::mouseClick(row, Qt::LeftButton);
  drainEvents();
  return true;
}

}  // namespace zelk::test
