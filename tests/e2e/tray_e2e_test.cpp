// The tray and the floating bubble of the real program on a real X server
// (Xvfb) with a real XEmbed tray (trayer), driven with xdotool as a user would.
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "tests/e2e/zelk_program.h"
#include "tests/support/test_env.h"

namespace zelk::e2e {
namespace {

template <typename Condition>
bool trayWaitFor(Condition done, int limitMs = 20000) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// A private X server for one test.
class XServer {
 public:
  XServer() {
    for (int n = 90 + (QCoreApplication::applicationPid() % 50); n < 400; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
          QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
        continue;
      }
      m_display = QStringLiteral(":%1").arg(n);
      m_server.start(QStringLiteral("Xvfb"),
                     {m_display, QStringLiteral("-screen"), QStringLiteral("0"),
                      QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      if (trayWaitFor([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); }, 10000))
        return;
      m_server.kill();
      m_server.waitForFinished();
    }
    m_display.clear();
  }
  ~XServer() {
    for (QProcess* p : {&m_trayer, &m_server}) {
      if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(5000)) p->kill();
        p->waitForFinished();
      }
    }
  }
  const QString& display() const { return m_display; }

  void startTrayer() {
    m_trayer.setProcessEnvironment(environment());
    m_trayer.start(
        QStringLiteral("trayer"),
        {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
         QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
         QStringLiteral("120"), QStringLiteral("--height"), QStringLiteral("24")});
    m_trayer.waitForStarted();
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    return env;
  }

  // The standard output of an X tool run against this server.
  QString run(const QString& program, const QStringList& arguments) const {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
  }
  QStringList windows(const QStringList& search) const {
    return run(QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + search)
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  struct Box {
    QString id;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The windows under `id` of at least 8 x 8 pixels, at their absolute places.
  QList<Box> descendants(const QString& id) const {
    QList<Box> boxes;
    static const QRegularExpression line(
        QStringLiteral(R"((0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)"));
    const QStringList lines =
        run(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), id})
            .split(QLatin1Char('\n'));
    for (const QString& text : lines) {
      const QRegularExpressionMatch m = line.match(text);
      if (!m.hasMatch()) continue;
      Box b{m.captured(1), m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(),
            m.captured(3).toInt()};
      if (b.width >= 8 && b.height >= 8) boxes << b;
    }
    return boxes;
  }
  // The tray icon embedded in trayer's panel, if any.
  std::optional<Box> trayIcon() const {
    const QStringList panels = windows({QStringLiteral("--name"), QStringLiteral("^panel$")});
    for (const QString& panel : panels) {
      const QString hex = QStringLiteral("0x") + QString::number(panel.toULongLong(), 16);
      // The innermost window is the icon; the others are the tray's boxes.
      std::optional<Box> smallest;
      for (const Box& box : descendants(hex)) {
        if (!smallest || box.width * box.height < smallest->width * smallest->height) smallest = box;
      }
      if (smallest) return smallest;
    }
    return std::nullopt;
  }
  void click(int x, int y, int button) const {
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(x), QString::number(y),
                                    QStringLiteral("click"), QString::number(button)});
  }
  // Where a window is on the screen and how large.
  QRect geometryOf(const QString& id) const {
    static const QRegularExpression form(
        QStringLiteral(R"(Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+))"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m =
        form.match(run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), id}));
    if (!m.hasMatch()) return {};
    return QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
  }
  // The main window: the program's large visible window (its tray icon and
  // bubble carry the same name).
  QStringList mainWindows() const {
    QStringList found;
    for (const QString& id :
         windows({QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Zelk$")})) {
      if (geometryOf(id).width() >= 300) found << id;
    }
    return found;
  }
  bool mainWindowShown() const { return !mainWindows().isEmpty(); }
  // Without a window manager a close request is now and then not acted on;
  // it is sent again while the window stays.
  void closeMainWindow() const {
    for (int attempt = 0; attempt < 3 && mainWindowShown(); ++attempt) {
      for (const QString& id : mainWindows()) requestClose(id);
      trayWaitFor([&] { return !mainWindowShown(); }, 4000);
    }
  }
  // Visible windows with exactly this size.
  QStringList shownOfSize(int width, int height) const {
    QStringList found;
    for (const QString& id :
         windows({QStringLiteral("--onlyvisible"), QStringLiteral("--classname"), QStringLiteral(".*")})) {
      if (geometryOf(id).size() == QSize(width, height)) found << id;
    }
    return found;
  }

  // The whole screen as a picture, for people to look at.
  QImage screen() const {
    xcb_connection_t* c = xcb_connect(m_display.toLatin1().constData(), nullptr);
    QImage image;
    if (!xcb_connection_has_error(c)) {
      const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      xcb_get_image_reply_t* reply =
          xcb_get_image_reply(c,
                              xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels,
                                            s->height_in_pixels, ~0u),
                              nullptr);
      if (reply != nullptr && reply->depth == 24) {
        image =
            QImage(xcb_get_image_data(reply), s->width_in_pixels, s->height_in_pixels, QImage::Format_RGB32)
                .copy();
      }
      free(reply);
    }
    xcb_disconnect(c);
    return image;
  }

  // Asks the window to close as a window manager's close button would.
  void requestClose(const QString& window) const {
    xcb_connection_t* c = xcb_connect(m_display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(c)) return;
    const auto atom = [c](const char* name) {
      xcb_intern_atom_reply_t* r =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
      const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      free(r);
      return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window.toUInt();
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    xcb_disconnect(c);
  }

 private:
  QString m_display;
  QProcess m_server;
  QProcess m_trayer;
};

QMap<QString, QString> onDisplay(const XServer& x) {
  return {{QStringLiteral("DISPLAY"), x.display()},
          {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}};
}

// Starts the program on the display and waits for its main window.
void startShown(ZelkProgram& zelk, const XServer& x) {
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  zelk.start({}, onDisplay(x));
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(trayWaitFor([&] { return x.mainWindowShown(); })) << zelk.log().toStdString();
  // Closing decides by the tray only once start-up has set it up.
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("tray initialization completed"))) << zelk.log().toStdString();
}

TEST(ZelkTray, WithoutATrayClosingTheWindowQuits) {
  XServer x;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startShown(zelk, x));
  QProcess& program = zelk.running();
  x.closeMainWindow();
  ASSERT_TRUE(program.waitForFinished(30000)) << "no tray shows the icon: the window must not hide";
  EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_FALSE(zelk.log().contains(QLatin1String("[tray]"))) << zelk.log().toStdString();
}

TEST(ZelkTray, ATrayStartedLaterTakesTheIconAndItsClicksWork) {
  XServer x;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startShown(zelk, x));
  QProcess& program = zelk.running();

  x.startTrayer();
  std::optional<XServer::Box> icon;
  ASSERT_TRUE(trayWaitFor([&] { return (icon = x.trayIcon()).has_value(); })) << "the icon joins the tray";

  // Ready now: closing hides the window to the tray and the program stays.
  x.closeMainWindow();
  ASSERT_TRUE(trayWaitFor([&] { return !x.mainWindowShown(); })) << zelk.log().toStdString();
  EXPECT_EQ(program.state(), QProcess::Running);

  // A left click on the icon brings the window back.
  x.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 1);
  ASSERT_TRUE(trayWaitFor([&] { return x.mainWindowShown(); })) << zelk.log().toStdString();

  // A right click pops the menu up; from its end upwards, "Floating window"
  // is the second entry: choosing it shows the host's bubble.
  const auto shown = [&] {
    return x.windows({QStringLiteral("--onlyvisible"), QStringLiteral("--classname"), QStringLiteral(".*")});
  };
  const QStringList before = shown();
  x.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
  ASSERT_TRUE(trayWaitFor([&] { return shown().size() > before.size(); })) << "the menu pops up";
  const QString folder = test::binDir() + QStringLiteral("/../screenshots");
  QDir().mkpath(folder);
  x.screen().save(folder + QStringLiteral("/tray_xvfb_trayer_menu.png"));
  // Keys typed before the menu has taken the keyboard are lost; while the
  // menu stays open without a choice, they are typed again.
  const auto bubbleShown = [&] { return !x.shownOfSize(111, 111).isEmpty(); };
  for (int attempt = 0; attempt < 3 && !bubbleShown(); ++attempt) {
    x.run(QStringLiteral("xdotool"),
          {QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    trayWaitFor([&] { return bubbleShown() || shown().size() <= before.size(); }, 5000);
  }
  ASSERT_TRUE(trayWaitFor(bubbleShown)) << zelk.log().toStdString();
  EXPECT_FALSE(zelk.log().contains(QLatin1String("[floating window]"))) << zelk.log().toStdString();

  // A click on the bubble shows the hidden main window.
  x.closeMainWindow();
  ASSERT_FALSE(x.mainWindowShown());
  const QRect bubble = x.geometryOf(x.shownOfSize(111, 111).first());
  x.click(bubble.center().x(), bubble.center().y(), 1);
  ASSERT_TRUE(trayWaitFor([&] { return x.mainWindowShown(); })) << zelk.log().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_FALSE(zelk.log().contains(QLatin1String("[WARNING] [tray]"))) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
