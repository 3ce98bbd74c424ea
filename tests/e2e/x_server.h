#pragma once

#include <optional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QImage>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace zelk::e2e {

// Runs the event loop, letting children's output drain, until `done` holds
// or the limit passes. Between checks the loop sleeps in its own wait for up
// to 50 ms (processEvents with a time limit never waits: the checks, screen
// grabs among them, would spin a core).
template <typename Condition>
bool pollUntil(Condition done, int limitMs = 20000, int stepMs = 50) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop pause;
    QTimer::singleShot(stepMs, &pause, &QEventLoop::quit);
    pause.exec();
  }
  return true;
}

// A private X server (Xvfb, 1280 x 800) for one test, with the X tools
// (xdotool, xwininfo) run against it.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Empty when no server could be started.
  const QString& display() const { return m_display; }
  // The variables that put the program on this display with the xcb platform.
  QMap<QString, QString> programEnvironment() const;
  QProcessEnvironment environment() const;

  // Starts a real XEmbed tray (trayer) at the top right.
  void startTrayer();

  // The standard output of an X tool run against this server.
  QString run(const QString& program, const QStringList& arguments) const;
  QStringList windows(const QStringList& search) const;

  struct Box {
    QString id;
    int x = 0, y = 0, width = 0, height = 0;
    QString name;  // empty for a window without one
  };
  // The windows under `id` of at least 8 x 8 pixels, at their absolute places.
  QList<Box> descendants(const QString& id) const;
  // The program's tray icon once trayer's panel has embedded and shown it.
  std::optional<Box> trayIcon() const;
  // Moves the pointer there and clicks `button` (1 left, 3 right).
  void click(int x, int y, int button = 1) const;
  // Moves the pointer to the middle of the window where it is at this moment
  // and clicks `button`.
  void clickWindow(const QString& id, int button = 1) const;
  // Whether the window and all its ancestors are mapped.
  bool viewable(const QString& id) const;
  // Types `text` into whatever has the keyboard.
  void type(const QString& text) const;
  // Presses keys by their X names ("Return", "ctrl+a").
  void key(const QStringList& keys) const;
  // Where a window is on the screen and how large.
  QRect geometryOf(const QString& id) const;
  // The main window: the program's large visible window (its tray icon and
  // bubble carry the same name).
  QStringList mainWindows() const;
  bool mainWindowShown() const;
  // Asks the main window to close until it does (a few attempts).
  void closeMainWindow() const;
  // Visible windows with exactly this size.
  QStringList shownOfSize(int width, int height) const;
  // The whole screen as a picture, for people to look at.
  QImage screen() const;
  // Asks the window to close as a window manager's close button would.
  void requestClose(const QString& window) const;

 private:
  QString m_display;
  QProcess m_server;
  QProcess m_trayer;
};

}  // namespace zelk::e2e
