/*
 * Covers what is laid over a window: the notice bar, the modal host with its backdrop, and the
 * confirmation built on that host. Notices run on a FakeClock, so time passes only when a test
 * advances it. Dialog tests send real key and mouse events, then look at the host's result first
 * and at the widgets' deletion after the event loop has settled. The last test puts both kinds
 * into one window to check their stacking order.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/i18n/desktop_locale_scope.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"

namespace zelk {
namespace {

TEST(NoticeHost, QueuesNoticesOneAfterAnotherAndReplaceDismissesTheCurrentOne) {
  FakeClock clock;
  QWidget window;
  test::showWindow(window);
  NoticeHost* host = NoticeHost::install(&window, clock);
  ASSERT_EQ(NoticeHost::of(&window), host);

  NoticeHost::showNotice(&window, QStringLiteral("first"));
  NoticeHost::showNotice(&window, QStringLiteral("second\nline"));
  // The first notice stays up while the second waits; queuedCount leaves out the one on show.
  EXPECT_EQ(host->currentText(), QStringLiteral("first"));
  EXPECT_TRUE(host->isVisible());
  EXPECT_EQ(host->queuedCount(), 1);
  // At the bottom of the window, inside the theme's margins.
  const AppNoticeStyle& style = AppTheme::shared().notice;
  // QRect::bottom() is top + height - 1, so 1 is added to get the real lower edge.
  EXPECT_EQ(host->geometry().bottom() + 1, window.height() - style.bottomMargin);
  EXPECT_EQ(host->geometry().left(), style.sideMargin);

  clock.advance(NoticeHost::kDuration);
  EXPECT_EQ(host->currentText(), QStringLiteral("second line"));  // one line
  // With nothing left in the queue, the end of the last notice hides the bar.
  clock.advance(NoticeHost::kDuration);
  EXPECT_TRUE(host->currentText().isEmpty());
  EXPECT_FALSE(host->isVisible());

  host->show(QStringLiteral("a"));
  host->show(QStringLiteral("b"));
  // Replace drops the waiting "b" as well as the current "a", which is why the queue is empty
  // afterwards.
  host->show(QStringLiteral("c"), NoticeHost::Mode::replace);
  EXPECT_EQ(host->currentText(), QStringLiteral("c"));
  EXPECT_EQ(host->queuedCount(), 0);

  // The close button dismisses at once.
  QTest::mouseClick(host->findChild<QWidget*>(QStringLiteral("app-notice-close")), Qt::LeftButton);
  EXPECT_TRUE(host->currentText().isEmpty());
}

// A notice too long for its bar is cut with an ellipsis and stays whole in
// the text's tooltip; the bar follows the window, and one that fits again
// offers no tooltip.
TEST(NoticeHost, ACutNoticeIsWholeInItsTooltip) {
  FakeClock clock;
  QWidget window;
  test::showWindow(window, {200, 120});
  NoticeHost* host = NoticeHost::install(&window, clock);
  // The tags are part of the message: text and tooltip must keep them as literal characters.
  const QString whole = QStringLiteral("The proxy core rejected the connection settings: <b>dial</b> failed");
  host->show(whole);
  auto* text = host->findChild<QLabel*>(QStringLiteral("app-notice-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
  EXPECT_EQ(text->toolTip(), whole);
  // currentText gives the full message even while the label shows the shortened one.
  EXPECT_EQ(host->currentText(), whole);
  window.resize(2000, 120);
  test::settleUi();
  EXPECT_EQ(text->text(), whole);
  EXPECT_TRUE(text->toolTip().isEmpty());
}

TEST(NoticeHost, TheQueueIsBounded) {
  FakeClock clock;
  QWidget window;
  NoticeHost* host = NoticeHost::install(&window, clock);
  // The first notice is shown at once and the others queue up behind it until the cap; the
  // overflow must not push out the one on show.
  for (int i = 0; i < 1000; ++i) host->show(QString::number(i));
  EXPECT_EQ(host->currentText(), QStringLiteral("0"));
  EXPECT_EQ(host->queuedCount(), NoticeHost::kQueueCap);
}

// A shown window with one open dialog that holds a line edit. The window is a plain member and
// owns what was opened in it, while the rest are QPointers, so a test can see a widget's deletion
// as null instead of reading a dead pointer.
struct Opened {
  QWidget window;
  QPointer<QWidget> dialog;
  QPointer<ModalDialogHost> host;
  QPointer<QLineEdit> field;

  Opened() {
    test::showWindow(window);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("test-dialog"));
    card->setFixedSize(300, 200);
    field = new QLineEdit(card);
    dialog = card;
    host = ModalDialogHost::open(&window, card);
    test::settleUi();
  }
};

TEST(ModalDialogHost, CoversTheWindowAndCentresTheDialog) {
  Opened o;
  EXPECT_EQ(o.host->geometry(), o.window.rect());
  EXPECT_EQ(o.dialog->geometry().center(), o.window.rect().center());
  // The backdrop is black at 60 %: white under it reads 40 % grey.
  QPalette palette = o.window.palette();
  palette.setColor(QPalette::Window, Qt::white);
  o.window.setPalette(palette);
  o.window.setAutoFillBackground(true);
  const QColor corner = o.window.grab().toImage().pixelColor(2, 2);
  // 40 % of 255 is 102; the tolerance of 1 allows for rounding in the blend. The pixel at (2, 2)
  // lies outside the centred card, so only the backdrop covers it.
  EXPECT_NEAR(corner.red(), 102, 1);
  // The window's own content is behind the backdrop, so it does not count as topmost while a
  // dialog is open.
  EXPECT_FALSE(ModalDialogHost::isTopmost(&o.window));
  EXPECT_TRUE(ModalDialogHost::isTopmost(o.field));
  EXPECT_EQ(ModalDialogHost::enclosing(o.field), o.host);
}

// One way to try to dismiss the dialog and whether it closes. byEscape is looked at first, so
// clickInside matters only when it is false.
struct DismissCase {
  const char* name;
  bool byEscape;     // else a click on the backdrop
  bool clickInside;  // a click on the dialog's own blank space
  bool guardRefuses;
  bool closes;
};

class ModalDismissal : public testing::TestWithParam<DismissCase> {};

TEST_P(ModalDismissal, BackdropAndEscapeActAsCancelUnlessRefused) {
  const DismissCase& c = GetParam();
  Opened o;
  bool asked = false;
  // Returning true lets the dismissal go ahead. The flag shows whether the guard was consulted at
  // all.
  o.host->setDismissGuard([&] {
    asked = true;
    return !c.guardRefuses;
  });
  if (c.byEscape) {
    o.field->setFocus();
    QTest::keyClick(o.field, Qt::Key_Escape);
  } else if (c.clickInside) {
    // A plain QFrame does not take mouse presses, so Qt hands this one on to its parent; it must
    // still not count as a press on the backdrop.
    QTest::mousePress(o.dialog, Qt::LeftButton, {}, QPoint(150, 150));
  } else {
    QTest::mousePress(o.host, Qt::LeftButton, {}, QPoint(5, 5));
  }
  // The result is complete as soon as the event returns, and it is read through the host before
  // settling, because a closed host may be gone afterwards. The dialog itself is deleted only
  // while the loop runs.
  EXPECT_EQ(o.host->closed().isDone(), c.closes);
  // Clicking inside is no attempt to dismiss, so the guard is asked in the other cases only,
  // including those it refuses.
  EXPECT_EQ(asked, !c.clickInside);
  test::settleUi();
  EXPECT_EQ(o.dialog.isNull(), c.closes);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModalDismissal,
                         testing::Values(DismissCase{"EscapeCloses", true, false, false, true},
                                         DismissCase{"BackdropCloses", false, false, false, true},
                                         DismissCase{"InsideKeepsItOpen", false, true, false, false},
                                         DismissCase{"GuardRefusesBackdrop", false, false, true, false},
                                         DismissCase{"GuardRefusesEscape", true, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user action and the answer it must produce; dismissing without a button counts as no.
struct ConfirmCase {
  const char* name;
  const char* action;  // "confirm", "cancel", "escape", "backdrop"
  bool answer;
};

class Confirmation : public testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirmation, OnlyTheRedButtonAnswersYes) {
  const ConfirmCase& c = GetParam();
  QWidget window;
  // The scope is set before the dialog opens, so the cancel button is labelled in Chinese although
  // the texts passed in are English.
  DesktopLocaleScope::set(&window, QStringLiteral("zh"));
  test::showWindow(window);
  SharedResult<bool> answer = showConfirmation(
      &window, {QStringLiteral("Delete node"), QStringLiteral("Delete it?"), QStringLiteral("Delete")});
  test::settleUi();
  auto* cancel = window.findChild<QPushButton*>(QStringLiteral("confirmation-cancel"));
  auto* confirm = window.findChild<QPushButton*>(QStringLiteral("confirmation-confirm"));
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(cancel->text(), QStringLiteral("取消"));  // the caller's language
  EXPECT_TRUE(confirm->styleSheet().contains(QStringLiteral("#EF4444")));
  // Held as a std::string so that == compares the characters and not the pointers.
  const std::string action = c.action;
  if (action == "confirm") QTest::mouseClick(confirm, Qt::LeftButton);
  if (action == "cancel") QTest::mouseClick(cancel, Qt::LeftButton);
  if (action == "escape") QTest::keyClick(confirm, Qt::Key_Escape);
  if (action == "backdrop") {
    QTest::mousePress(window.findChild<ModalDialogHost*>(), Qt::LeftButton, {}, QPoint(2, 2));
  }
  // The answer must be there without another turn of the event loop.
  ASSERT_TRUE(answer.isDone());
  EXPECT_EQ(answer.get(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Cases, Confirmation,
                         testing::Values(ConfirmCase{"Confirm", "confirm", true},
                                         ConfirmCase{"Cancel", "cancel", false},
                                         ConfirmCase{"Escape", "escape", false},
                                         ConfirmCase{"Backdrop", "backdrop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second dialog is opened from a field inside the first, yet it becomes another host in the
// same window and not a child of the first dialog. The notice was shown before it, so opening a
// dialog has to keep the notice bar on top.
TEST(ModalDialogHost, ASecondDialogIsTopmostAndNoticesStayAbove) {
  FakeClock clock;
  Opened o;
  NoticeHost* notices = NoticeHost::install(&o.window, clock);
  notices->show(QStringLiteral("copied"));
  auto* second = new QFrame;
  second->setFixedSize(100, 100);
  auto* inner = new QLineEdit(second);
  ModalDialogHost* top = ModalDialogHost::open(o.field, second);
  EXPECT_EQ(ModalDialogHost::openIn(&o.window).size(), 2);
  EXPECT_FALSE(ModalDialogHost::isTopmost(o.field));
  EXPECT_TRUE(ModalDialogHost::isTopmost(inner));
  // The notice is the last child: drawn above both backdrops.
  EXPECT_EQ(o.window.children().last(), notices);
  // Closing the upper dialog makes the first one topmost again immediately, before any deferred
  // deletion has run.
  top->close();
  EXPECT_TRUE(ModalDialogHost::isTopmost(o.field));
}

}  // namespace
}  // namespace zelk
