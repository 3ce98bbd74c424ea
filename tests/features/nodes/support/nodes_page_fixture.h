/*
 * Puts a real nodes page in a shown window, with its outward actions replaced by callbacks that
 * record what was asked. A test builds a PageRig, calls open() to create the page, acts on its
 * widgets, then looks at the recorded calls, the notice text or the holders. Time comes from the
 * rig's fake clock, which turn() moves in step with the event loop. until(), settle() and answer()
 * are the ways to let the page catch up before a check.
 */
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/screens/import_subscription_dialog.h"
#include "features/nodes/screens/nodes_screen.h"
#include "features/nodes/views/nodes_page_parts.h"
#include "features/nodes/views/subscriptions_view.h"
#include "tests/features/nodes/support/holder_rig.h"
#include "tests/support/language_direction.h"
#include "tests/support/qt_printers.h"

namespace zelk::test {

using Seed = std::vector<nlohmann::ordered_json>;

// processEvents() alone does not carry out deleteLater() calls made at this loop level, so they
// are sent by hand. Several rounds are run because handling one event can post another.
inline void pump() {
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

inline void darkTheme() {
  // The theme belongs to the whole application, so it is applied once per process however many
  // rigs are made.
  static bool applied = false;
  if (applied) return;
  applied = true;
  AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
}

inline nlohmann::ordered_json subscriptionRecord(std::int64_t id, const QString& name,
                                                 std::vector<std::int64_t> ids,
                                                 const char* updatedAt = "2026-03-07T01:05:00Z") {
  nlohmann::ordered_json record = {{"id", id},
                                   {"name", name.toStdString()},
                                   {"url", QStringLiteral("http://127.0.0.1:9/s%1").arg(id).toStdString()},
                                   {"auto_update_interval", 21600},
                                   {"node_ids", ids}};
  // A null updatedAt leaves the key out altogether, which gives a record with no update time.
  if (updatedAt != nullptr) record["updated_at"] = updatedAt;
  return record;
}

// A nodes page over the real holders (service with scripted testers) and a
// scripted connection controller, in a window with its notice area.
struct PageRig {
  static constexpr qint64 kRealCeilingMs = 30000;
  HolderRig rig;
  SidebarFreeImportRequestState freeRequest;
  SubscriptionTestNavigation testNavigation;
  SubscriptionShowRequest showRequest;
  State<SubscriptionConnectionProgress> progress;
  State<MihomoState> core;
  std::unique_ptr<SidebarFreeImportWorkflow> workflow;
  // Declared after rig and workflow, so the window and its widgets are gone before the holders
  // they use.
  QWidget window;
  NoticeHost* notices = nullptr;
  // Turns null by itself when the page is deleted, so deleting through it again does nothing.
  QPointer<NodesScreen> page;

  std::vector<QString> navigations;
  std::vector<Node> selected;
  int connects = 0;
  std::vector<NodeSubscription> subscriptionConnects;
  // When set, selectNode answers with a failure carrying this text; subscriptionFailure does the
  // same for connectSubscription.
  std::optional<QString> selectFailure;
  std::optional<QString> subscriptionFailure;
  std::vector<QString> logs;
  std::vector<QString> unhandled;
  int importDialogs = 0;

  explicit PageRig(const std::vector<nlohmann::ordered_json>& nodes = {},
                   const std::vector<nlohmann::ordered_json>& subscriptions = {}, QSize size = {1100, 720},
                   const QString& language = QStringLiteral("en"))
      : rig(nodes) {
    darkTheme();
    // Records have to be in the box before the holders are made and reloaded, or they would start
    // without these subscriptions.
    if (!subscriptions.empty()) rig.putRecords(subscriptions);
    rig.makeHolders();
    rig.subscriptions->reload();
    workflow = std::make_unique<SidebarFreeImportWorkflow>(*rig.subscriptions, *rig.nodes, rig.clock);
    // Language and direction are set on the window before a page exists, so the page is built
    // under them.
    DesktopLocaleScope::set(&window, language);
    test::setLanguageDirection(window, language);
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    notices = NoticeHost::install(&window, rig.clock);
    window.resize(size);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) qWarning("window not exposed");
  }
  // The page goes first, while the vectors its callbacks write to still exist. Left to the window,
  // it would be deleted after them, because they are declared later.
  ~PageRig() { delete page.data(); }

  // The inputs hold references into this rig and callbacks that capture it, so the rig must stay
  // in place and outlive the page.
  NodesScreenInputs inputs(const QString& tab = {}) {
    return NodesScreenInputs{
        .nodes = *rig.nodes,
        .subscriptions = *rig.subscriptions,
        .freeImport = *workflow,
        .freeImportRequest = freeRequest,
        .testNavigation = testNavigation,
        .connectionProgress = progress,
        .coreState = &core,
        .selectNode =
            [this](const Node& node) {
              // Recorded before the failure is decided, so a call that fails is counted as well.
              selected.push_back(node);
              if (selectFailure)
                return SharedResult<>::failed(
                    std::make_exception_ptr(std::runtime_error(selectFailure->toStdString())));
              return SharedResult<>::completed();
            },
        .connect =
            [this] {
              ++connects;
              return SharedResult<>::completed();
            },
        .connectSubscription =
            [this](const NodeSubscription& s) {
              subscriptionConnects.push_back(s);
              if (subscriptionFailure)
                return SharedResult<>::failed(
                    std::make_exception_ptr(std::runtime_error(subscriptionFailure->toStdString())));
              return SharedResult<>::completed();
            },
        .navigate = [this](const QString& location) { navigations.push_back(location); },
        .showImportDialog = [this](QWidget*) { ++importDialogs; },
        .showEditDialog = {},
        .addNode = {},
        .log = [this](LogLevel, const QString& category,
                      const QString& message) { logs.push_back(category + QLatin1Char('|') + message); },
        .unhandled = [this](std::exception_ptr error) { unhandled.push_back(errorText(error)); },
        .clock = rig.clock,
        .initialTab = tab,
        .showRequest = &showRequest,
    };
  }

  NodesScreen& open(const QString& tab = {}) {
    // An earlier page is removed first, so the window holds at most one and open() can be used to
    // start again on another tab.
    delete page.data();
    page = new NodesScreen(inputs(tab), &window);
    window.layout()->addWidget(page);
    pump();
    return *page;
  }

  // Needs a page that has been opened and has its subscriptions view.
  SubscriptionSection* section(std::int64_t id) { return page->subscriptionsView()->section(id); }
  QString notice() const { return notices->currentText(); }
  void setStatus(MihomoStatus status) {
    // Starts from a fresh state, so other fields set earlier go back to their defaults.
    MihomoState state;
    state.status = status;
    core.set(state);
  }
  // Runs the loop (and the fake clock's short timers) until the condition
  // holds: at least `rounds` turns, and while work outside the fake clock (a
  // local server's answer) is still on its way, up to a real-time ceiling. A
  // count of turns alone ran out within 0.2 s on a busy machine, before the
  // answer came.
  template <typename F>
  bool until(F condition, int rounds = 400) {
    QElapsedTimer real;
    real.start();
    for (int i = 0; !condition() && (i < rounds || real.elapsed() < kRealCeilingMs); ++i) turn();
    // Asked once more, because the last turn may have made it true.
    return condition();
  }
  // Runs exactly `rounds` turns, for a check that something did not happen:
  // a condition that must stay false would only wait out the ceiling.
  void settle(int rounds) {
    for (int i = 0; i < rounds; ++i) turn();
  }
  void turn() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto due = rig.clock.nextDueIn();
    // A timer due in 300 ms is fired by moving the clock 300 ms; one due in 5 s leaves the clock
    // alone. The minimum of 1 ms keeps the clock moving when a timer is already due.
    if (due && *due <= Millis(1000)) rig.clock.advance(std::max(*due, Millis(1)));
  }
  // The confirmation dialog open in the window, answered by its key.
  bool answer(const char* key) {
    for (ModalDialogHost* host : ModalDialogHost::openIn(&window)) {
      // Dialogs without this key are passed over. False means no open dialog has such a button, so
      // callers should check the result.
      if (auto* button = host->findChild<QAbstractButton*>(QString::fromUtf8(key))) {
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
        return true;
      }
    }
    return false;
  }
  QString confirmationMessage() {
    for (ModalDialogHost* host : ModalDialogHost::openIn(&window)) {
      if (auto* label = host->findChild<QLabel*>(QStringLiteral("confirmation-message")))
        return label->text();
    }
    // An empty text means that no confirmation is open.
    return {};
  }
};

}  // namespace zelk::test
