#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include "tests/e2e/x_server.h"

namespace zelk::e2e {

// AT-SPI role names of the controls the cases look for.
namespace role {
inline const QString kButton = QStringLiteral("push button");
inline const QString kCheckBox = QStringLiteral("check box");
inline const QString kText = QStringLiteral("text");
inline const QString kLabel = QStringLiteral("label");
inline const QString kListItem = QStringLiteral("list item");
inline const QString kComboBox = QStringLiteral("combo box");
}  // namespace role

// One accessible object of the program: where it lives on the accessibility
// bus. Cheap to copy; it goes stale when the program removes the control.
struct Control {
  QString service;
  QString path;
  bool operator==(const Control&) const = default;
};

// What to look for; empty fields match anything. `name` is the accessible
// name, compared whole. `role` is the AT-SPI role name ("push button",
// "check box", "text", "label", "page tab", "combo box", "dialog", ...).
// `id` is the accessible id the toolkit derives from the objectName path
// (the AT-SPI "AccessibleId"); toolkits before Qt 6.8 publish none, and a
// search by id then fails at once with a message saying so.
struct Find {
  QString name;
  QString role;
  QString id;
  // Also hidden controls (pages not shown, closed menus); by default only
  // controls a user sees are found.
  bool hiddenToo = false;
  QString describe() const;
};

// The accessible facts of one control, as a screen reader sees them.
struct ControlInfo {
  Control control;
  QString name;
  QString description;
  QString role;
  QString id;
  QRect extents;  // on the screen
  bool focusable = false;
  bool focused = false;
  bool showing = false;
  bool checked = false;
  bool selected = false;
  bool expandable = false;
  bool expanded = false;
  bool hasPopup = false;
  bool enabled = false;
  QStringList actions;  // "Press", "Toggle", ...
  int depth = 0;
};

// Drives the real program as a user and a screen reader would: a private X
// server (Xvfb), a private session bus (dbus-daemon) and the accessibility
// bus (at-spi-bus-launcher, at-spi2-registryd) for one test. Controls are
// found over AT-SPI, activated through their actions (a click at their place
// with xdotool where they offer none), read through their text, and typed
// into with the keyboard.
//
//   UiDriver ui;
//   ZelkProgram zelk;
//   zelk.start({}, ui.programEnvironment());
//   ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure();
//   auto button = ui.waitFor({.name = "Connect", .role = "push button"});
//   ASSERT_TRUE(button) << ui.failure();
//   ui.activate(*button);
//   ASSERT_TRUE(ui.waitGone({.name = "Connect", .role = "push button"}));
//
// Every wait polls real events up to its limit; nothing sleeps. Every call
// that fails leaves a reason in failure(), with the controls shown then.
class UiDriver {
 public:
  UiDriver();
  ~UiDriver();
  UiDriver(const UiDriver&) = delete;
  UiDriver& operator=(const UiDriver&) = delete;

  // False when the display or a bus could not be started (see failure()).
  bool ready() const;
  // The variables that put the program on this display and these buses
  // with accessibility on; pass them to ZelkProgram::start.
  QMap<QString, QString> programEnvironment() const;
  XServer& x();

  // Waits until the program's accessible application is on the bus and
  // shows a window.
  bool attach(const QProcess& program, int limitMs = 30000);

  // The first control matching now, searched breadth first from the
  // program's windows.
  std::optional<Control> find(const Find& what);
  // Every control matching now.
  QList<Control> findAll(const Find& what);
  // Waits until a control matches; nullopt (and failure()) when the limit passed.
  std::optional<Control> waitFor(const Find& what, int limitMs = 20000);
  // Waits until no control matches.
  bool waitGone(const Find& what, int limitMs = 20000);

  // Presses, toggles or otherwise activates the control through its first
  // action ("Press", "Toggle", ...); without one, clicks its middle. Waits
  // first until the control is enabled (false, with failure(), when it stays
  // disabled). Returns once the request is sent: wait for its effect.
  bool activate(const Control& control);
  // Runs the control's action called `action` ("ShowMenu", "Toggle", ...)
  // once it is enabled; false, with failure(), when it has none by that name.
  bool act(const Control& control, const QString& action);
  // Waits until the control is enabled and so takes a press or a click.
  bool waitEnabled(const Control& control, int limitMs = 20000);
  // A fresh installation offers free nodes once after its first frame; a
  // case about other screens declines with "Maybe later". False when the
  // offer did not come within the limit.
  bool declineFirstUseOffer(int limitMs = 20000);
  // A left click at the middle of the control, as a mouse would, once it is
  // enabled and scrolled into view.
  bool click(const Control& control);
  // Turns the mouse wheel over the view that clips the control until its
  // middle shows; false when it cannot be brought into view.
  bool scrollIntoView(const Control& control);
  // Clicks into the control and types `text` with the keyboard.
  bool type(const Control& control, const QString& text);
  // Presses keys by their X names ("Return", "ctrl+a") into what has focus.
  void key(const QStringList& keys);

  // The control's text (its Text interface; its name where it has none).
  QString text(const Control& control);
  ControlInfo info(const Control& control);
  // Every object under the program's windows, depth first, with `depth`.
  QList<ControlInfo> tree();
  // The shown tree (or all of it) as readable lines, for failure messages.
  QString dump(bool hiddenToo = false);

  QString failure() const { return m_failure; }

 private:
  struct Private;
  std::unique_ptr<Private> d;
  QString m_failure;
};

}  // namespace zelk::e2e
