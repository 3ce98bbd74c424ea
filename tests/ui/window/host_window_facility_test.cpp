#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui/window/host_window_facility.h"

namespace zelk {
namespace {

// The host's window as a record of what was asked of it.
class FakeHostWindow final : public HostWindowControl {
 public:
  struct State {
    bool exists = true;
    bool titleBarHidden = false;
    bool preventClose = false;
    bool visible = false;
    bool destroyed = false;
    HostWindowRect bounds{0, 0, 400, 300};
    HostWindowRect workArea{0, 0, 1920, 1040};
    std::u16string title;
    std::vector<std::string> calls;
  };
  explicit FakeHostWindow(std::shared_ptr<State> state) : m(std::move(state)) {}

  bool exists() const override { return m->exists; }
  void setTitleBarHidden(bool hidden) override { m->titleBarHidden = hidden; }
  void setNormal() override { m->calls.push_back("normal"); }
  void setFullScreen(bool) override {}
  void setMaximizable(bool) override {}
  void setResizable(bool) override {}
  void setMinimumSize(double, double) override {}
  void setBackground(std::uint32_t) override {}
  void setTitle(const std::u16string& title) override { m->title = title; }
  void setSkipTaskbar(bool) override {}
  void show() override { m->visible = true; }
  void hide() override { m->visible = false; }
  void focus() override {}
  void minimize() override {}
  void restore() override {}
  bool isMinimized() const override { return false; }
  bool isVisible() const override { return m->visible; }
  HostWindowRect bounds() const override { return m->bounds; }
  void setBounds(const HostWindowRect& bounds) override { m->bounds = bounds; }
  HostWindowRect workAreaAtCursor() const override { return m->workArea; }
  void startDragging() override {}
  void close() override {}
  void destroy() override { m->destroyed = true; }
  HostWindowMessage onMessage(std::uint32_t message, std::uintptr_t, std::intptr_t,
                              std::intptr_t* result) override {
    // 0x0010 stands for the close message here.
    if (message != 0x0010 || !m->preventClose) return HostWindowMessage::NotHandled;
    *result = 0;
    return HostWindowMessage::CloseRequested;
  }
  void setPreventClose(bool on) override { m->preventClose = on; }

 private:
  std::shared_ptr<State> m;
};

struct Rig {
  std::shared_ptr<FakeHostWindow::State> window = std::make_shared<FakeHostWindow::State>();
  QWidget view;
  HostWindowFacility facility{std::make_unique<FakeHostWindow>(window), &view};
};

TEST(HostWindowFacility, OptionsSizeAndCentreTheHostsWindowOnTheWorkArea) {
  Rig rig;
  rig.window->workArea = {0, 40, 1920, 1000};
  WindowOptions options;
  options.size = QSizeF(1280, 720);
  options.title = QStringLiteral("Zelk");
  const SharedResult<> applied = rig.facility.setOptions(options);
  ASSERT_TRUE(applied.isDone());
  EXPECT_FALSE(applied.isFailed());
  EXPECT_EQ(rig.window->bounds, (HostWindowRect{320, 180, 1280, 720}));
  EXPECT_TRUE(rig.window->titleBarHidden);
  EXPECT_EQ(rig.window->title, u"Zelk");
  EXPECT_EQ(rig.window->calls, std::vector<std::string>{"normal"});
}

TEST(HostWindowFacility, AKeptWindowsCloseRequestReachesTheApplicationOnALaterTurn) {
  Rig rig;
  QSignalSpy requested(&rig.facility, &WindowFacility::closeRequested);
  std::intptr_t result = -1;
  // Not kept: the host closes the window itself.
  EXPECT_EQ(rig.facility.onHostMessage(0x0010, 0, 0, &result), 0);
  rig.facility.setPreventClose(true);
  EXPECT_EQ(rig.facility.onHostMessage(0x0010, 0, 0, &result), 1);
  EXPECT_EQ(requested.count(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(requested.count(), 1);
}

// The program ends (the tray's Quit) while a dialog or a menu runs a loop of
// its own: each is closed as if cancelled, so that its loop returns and the
// host, which waits for that, can destroy the window.
TEST(HostWindowFacility, DestroyingClosesTheDialogsAndMenusThatRunTheirOwnLoops) {
  struct Case {
    const char* name;
    std::function<void(QWidget* parent)> run;
  };
  const Case cases[] = {
      {"a dialog",
       [](QWidget* parent) {
         QDialog dialog(parent);
         dialog.exec();
       }},
      {"a message box",
       [](QWidget* parent) {
         QMessageBox box(QMessageBox::Question, QStringLiteral("Zelk"), QStringLiteral("Sure?"),
                         QMessageBox::Yes | QMessageBox::No, parent);
         box.exec();
       }},
      {"a file dialog",
       [](QWidget* parent) {
         QFileDialog dialog(parent);
         dialog.setOption(QFileDialog::DontUseNativeDialog);
         dialog.exec();
       }},
      {"a dialog opened from a dialog",
       [](QWidget* parent) {
         QDialog outer(parent);
         QTimer::singleShot(0, &outer, [&outer] {
           QDialog inner(&outer);
           inner.exec();
         });
         outer.exec();
       }},
      {"a popup menu",
       [](QWidget* parent) {
         QMenu menu(parent);
         menu.addAction(QStringLiteral("Quit"));
         menu.exec(QPoint(10, 10));
       }},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.view.show();
    int stillOpen = 0;
    QObject turns;
    // Once the innermost loop runs, the program ends from inside it; a few
    // turns later nothing may be open (what is, is closed here, so that the
    // case ends either way).
    std::function<void(int)> turn = [&](int left) {
      if (left == 3) rig.facility.destroy();
      if (left > 0) {
        QTimer::singleShot(0, &turns, [&turn, left] { turn(left - 1); });
        return;
      }
      while (QWidget* open = QApplication::activePopupWidget() != nullptr
                                 ? QApplication::activePopupWidget()
                                 : QApplication::activeModalWidget()) {
        ++stillOpen;
        open->close();
      }
    };
    QTimer::singleShot(0, &turns, [&turn] { turn(6); });
    c.run(&rig.view);
    EXPECT_EQ(stillOpen, 0) << c.name;
    EXPECT_TRUE(rig.window->destroyed) << c.name;
  }
}

TEST(HostWindowFacility, AGoneWindowFailsEveryCall) {
  Rig rig;
  rig.window->exists = false;
  for (const SharedResult<>& call :
       {rig.facility.show(), rig.facility.hide(), rig.facility.destroy(),
        rig.facility.setBounds(QRectF(0, 0, 10, 10)), rig.facility.waitForFrame()}) {
    EXPECT_TRUE(call.isFailed());
  }
  EXPECT_TRUE(rig.facility.isVisible().isFailed());
  EXPECT_FALSE(rig.window->destroyed);
}

}  // namespace
}  // namespace zelk
