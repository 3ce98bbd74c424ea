/*
 * Checks the first-run offer at two levels: the start-up rule that decides which mark to store,
 * and the gate widget that later reads that mark, asks whether data exists and opens the dialog.
 * GateWorld plays the host, so the gate's questions are answered from plain fields and its calls
 * are recorded there. A gate test sets those fields first, calls open(), and then drives the gate
 * by clicking, hiding or showing it. Results arrive through the event loop, so test::drainEvents()
 * has to run between an action and the check of its effect.
 */
#include <QApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "ui/widgets/modal_dialog_host.h"
#include "core/i18n/desktop_locale_scope.h"
#include "free_subscriptions/onboarding/free_onboarding.h"
#include "free_subscriptions/onboarding/free_onboarding_dialog.h"
#include "free_subscriptions/onboarding/free_onboarding_gate.h"
#include "free_subscriptions/onboarding/onboarding_translation.h"
#include "tests/support/view_test_helpers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// The outcome depends on the stored mark together with the fresh flag. With nothing stored, a
// fresh start writes "pending" and any other start writes "complete". A stored "pending" lasts
// only while the run is still fresh: with fresh false it becomes "complete".
TEST(FreeOnboardingMark, StartUpDecidesTheMarkOnce) {
  struct Case {
    const char* name;
    std::optional<QString> stored;
    bool fresh;
    // Empty means the writer must not be called: the local of the same name stays empty unless the
    // lambda runs.
    std::optional<QString> written;
  } cases[] = {
      {"first start ever", std::nullopt, true, QStringLiteral("pending")},
      {"boxes there, key missing", std::nullopt, false, QStringLiteral("complete")},
      {"still the first run", QStringLiteral("pending"), true, std::nullopt},
      {"next start after the offer", QStringLiteral("pending"), false, QStringLiteral("complete")},
      {"complete stays", QStringLiteral("complete"), false, std::nullopt},
      {"unknown text stays", QStringLiteral("other"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<QString> written;
    SharedResult<> done = initializeFreeOnboarding(c.stored, c.fresh, [&written](const QString& value) {
      written = value;
      return SharedResult<>::completed();
    });
    // Done without draining events, because the writer answers with a result that is already
    // completed.
    EXPECT_TRUE(done.isDone()) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
  }
}

// The host's side of the gate: the stored mark, the data check and the
// import dialog it would open.
struct GateWorld {
  QString mark = QStringLiteral("pending");
  // Records each call of markComplete, so a test can tell one write from two or none, which `mark`
  // alone would not show.
  std::vector<QString> marks;
  SharedResult<bool> hasData = SharedResult<bool>::completed(false);
  int dataChecks = 0;
  std::vector<bool> opened;
  QObject router;
  // Declared after the state and the router that the gate's inputs refer to, so it is destroyed
  // before them and takes the gate, its child, with it.
  QWidget window;
  QWidget* child = new QWidget;
  // Null until open(); owned by `window` as its Qt child, so nothing here deletes it.
  FreeOnboardingGate* gate = nullptr;

  FreeOnboardingGateInputs inputs() {
    FreeOnboardingGateInputs in;
    in.child = child;
    in.navigationRoot = &router;
    // Reads the field at each call, so once markComplete has run the gate gets a different answer
    // to the same question.
    in.isPending = [this] { return mark == QLatin1String("pending"); };
    in.markComplete = [this] {
      marks.push_back(QStringLiteral("complete"));
      mark = QStringLiteral("complete");
      return SharedResult<>::completed();
    };
    in.hasExistingData = [this] {
      ++dataChecks;
      return hasData;
    };
    in.openImport = [this](bool free) {
      opened.push_back(free);
      return SharedResult<>::completed();
    };
    // The gate passes Chinese first while tr() takes English first, so the two are swapped here.
    in.translate = [this](const QString& chinese, const QString& english) {
      return DesktopI18nContext::tr(&window, english, chinese);
    };
    return in;
  }
  // The fields must be set before this call, since showing the window is what starts the gate. No
  // layout manages the gate, so it is given the window's size by hand.
  void open() {
    window.resize(900, 640);
    gate = new FreeOnboardingGate(inputs(), &window);
    gate->resize(900, 640);
    window.show();
    test::drainEvents();
  }
  // The open dialog; a closed one may wait for its deletion.
  QWidget* dialog() const {
    QWidget* shown = window.findChild<QWidget*>(QStringLiteral("free-onboarding-dialog"));
    return shown != nullptr && shown->isVisible() ? shown : nullptr;
  }
};

// On common window sizes the whole dialog fits: its last button shows in
// full without scrolling, in the shortest and in long languages.
TEST(FreeOnboardingDialog, TheLastButtonShowsWithoutScrollingOnCommonWindows) {
  const QSize sizes[] = {{1280, 800}, {1600, 900}};
  for (const QSize& size : sizes) {
    for (const char* language : {"en", "ru", "de"}) {
      SCOPED_TRACE(QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(language).toStdString());
      QWidget window;
      DesktopLocaleScope::set(&window, QString::fromLatin1(language));
      window.resize(size);
      window.show();
      const auto translate = [&window](const QString& chinese, const QString& english) {
        return DesktopI18nContext::tr(&window, english, chinese);
      };
      SharedResult<std::optional<FreeOnboardingAction>> answer = showFreeOnboarding(&window, translate);
      test::drainEvents();
      auto* dialog = window.findChild<QWidget*>(QStringLiteral("free-onboarding-dialog"));
      ASSERT_NE(dialog, nullptr);
      auto* scroll = dialog->findChild<QScrollArea*>();
      auto* later = dialog->findChild<QPushButton*>(QStringLiteral("free-onboarding-later"));
      ASSERT_TRUE(scroll != nullptr && later != nullptr);
      // A maximum of 0 means the scroll range is empty, so the content is no taller than the
      // viewport.
      EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the content scrolls";
      // The button's rectangle in viewport coordinates; contains() needs the whole of it inside,
      // so a button cut off at the bottom edge fails.
      const QRect shown(later->mapTo(scroll->viewport(), QPoint(0, 0)), later->size());
      EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
          << "button " << shown.y() << "+" << shown.height() << " in " << scroll->viewport()->height();
      // Checked against the window as well, because a viewport reaching past the window's edge
      // would still pass the check above.
      EXPECT_TRUE(window.rect().contains(QRect(later->mapTo(&window, QPoint(0, 0)), later->size())));
      later->click();
      test::drainEvents();
      EXPECT_TRUE(answer.isDone());
    }
  }
}

TEST(FreeOnboardingGate, OffersTheDialogOnceAndFollowsTheAnswer) {
  struct Case {
    const char* name;
    const char* button;  // none: dismissed
    // The flag each openImport call received: true for the free nodes, false for an own
    // subscription, and no call at all for the other two answers.
    std::vector<bool> opened;
  } cases[] = {
      {"get free nodes", "free-onboarding-free", {true}},
      {"own subscription", "free-onboarding-own", {false}},
      {"maybe later", "free-onboarding-later", {}},
      {"dismissed", nullptr, {}},
  };
  for (const Case& c : cases) {
    GateWorld world;
    world.open();
    ASSERT_NE(world.dialog(), nullptr) << c.name;
    // Complete from the moment the dialog is open.
    EXPECT_EQ(world.marks, std::vector<QString>{QStringLiteral("complete")}) << c.name;
    if (c.button != nullptr) {
      world.dialog()->findChild<QPushButton*>(QString::fromLatin1(c.button))->click();
    } else {
      // Closes the dialog through its host without pressing a button, which must count as an
      // answer too.
      ModalDialogHost::enclosing(world.dialog())->dismiss();
    }
    test::drainEvents();
    EXPECT_EQ(world.opened, c.opened) << c.name;
    EXPECT_EQ(world.dialog(), nullptr) << c.name;
    // Shown again later in the run: nothing more.
    world.gate->hide();
    world.gate->show();
    test::drainEvents();
    EXPECT_EQ(world.dialog(), nullptr) << c.name;
    // Still 1 after the second show: the gate stops before it asks about data again.
    EXPECT_EQ(world.dataChecks, 1) << c.name;
  }
}

// The mark is asked first and the data second. Existing data ends the offer for good, so
// "complete" is written; a mark that is already complete stops the gate before the data check and
// is not written again.
TEST(FreeOnboardingGate, ExistingDataOrAMarkNotPendingShowsNothing) {
  GateWorld withData;
  withData.hasData = SharedResult<bool>::completed(true);
  withData.open();
  EXPECT_EQ(withData.dialog(), nullptr);
  EXPECT_EQ(withData.marks, std::vector<QString>{QStringLiteral("complete")});
  EXPECT_TRUE(withData.gate->handled());

  GateWorld done;
  done.mark = QStringLiteral("complete");
  done.open();
  EXPECT_EQ(done.dialog(), nullptr);
  EXPECT_EQ(done.dataChecks, 0);
  EXPECT_TRUE(done.marks.empty());
}

// A check that fails decides nothing: the mark stays pending and the gate is neither handled nor
// busy, which is what leaves it free to ask again.
TEST(FreeOnboardingGate, AFailedCheckLetsALaterTriggerTryAgain) {
  GateWorld world;
  world.hasData = SharedResult<bool>::failed(std::make_exception_ptr(std::runtime_error("store")));
  world.open();
  EXPECT_EQ(world.dialog(), nullptr);
  EXPECT_FALSE(world.gate->handled());
  EXPECT_FALSE(world.gate->busy());
  EXPECT_TRUE(world.marks.empty());
  world.hasData = SharedResult<bool>::completed(false);
  // Emitted by hand to act as the later trigger, with the check now answering that there is no
  // data.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  test::drainEvents();
  EXPECT_NE(world.dialog(), nullptr);
}

TEST(FreeOnboardingGate, ALateDataCheckAfterTheGateLeftTheScreenShowsNothing) {
  GateWorld world;
  SharedResult<bool> slow;
  // The copies share one outcome, so completing `slow` below answers the check the gate is already
  // waiting on.
  world.hasData = slow;
  world.open();
  world.gate->hide();
  // "No data" would open the dialog if the gate were still visible; here it must be dropped
  // without marking the gate as handled.
  slow.complete(false);
  test::drainEvents();
  EXPECT_EQ(world.dialog(), nullptr);
  EXPECT_FALSE(world.gate->handled());
  world.gate->show();
  test::drainEvents();
  EXPECT_NE(world.dialog(), nullptr);
}

TEST(FreeOnboardingGate, Screenshots) {
  installOnboardingTranslation();
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar")}) {
    GateWorld world;
    // Set before open(), so the dialog is built with this language in place.
    test::setWindowLanguage(world.window, language);
    world.open();
    ASSERT_NE(world.dialog(), nullptr);
    test::shootWidget(world.window, QStringLiteral("free_onboarding_dialog_") + language);
  }
}

}  // namespace
}  // namespace zelk
