#include "tests/e2e/x_server.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <QRegularExpression>

namespace zelk::e2e {

XServer::XServer() {
  // The server takes the first free display itself and names it once it
  // listens. A number picked here from the sockets present could be taken by
  // another test's server before ours binds it; ours would then end, and the
  // other's socket would pass for ours, putting two programs on one display.
  m_server.start(
      QStringLiteral("Xvfb"),
      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
       QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
  pollUntil([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; }, 30000);
  bool named = false;
  const int number = m_server.canReadLine() ? m_server.readLine().trimmed().toInt(&named) : -1;
  if (named && m_server.state() == QProcess::Running) {
    m_display = QStringLiteral(":%1").arg(number);
    return;
  }
  m_server.kill();
  m_server.waitForFinished();
}
XServer::~XServer() {
  for (QProcess* p : {&m_trayer, &m_server}) {
    if (p->state() != QProcess::NotRunning) {
      p->terminate();
      if (!p->waitForFinished(5000)) p->kill();
      p->waitForFinished();
    }
  }
}

void XServer::startTrayer() {
  m_trayer.setProcessEnvironment(environment());
  m_trayer.start(
      QStringLiteral("trayer"),
      {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
       QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
       QStringLiteral("120"), QStringLiteral("--height"), QStringLiteral("24")});
  m_trayer.waitForStarted();
}

QProcessEnvironment XServer::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), m_display);
  return env;
}

QString XServer::run(const QString& program, const QStringList& arguments) const {
  QProcess p;
  p.setProcessEnvironment(environment());
  p.start(program, arguments);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}
QStringList XServer::windows(const QStringList& search) const {
  return run(QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + search)
      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<XServer::Box> XServer::descendants(const QString& id) const {
  QList<Box> boxes;
  static const QRegularExpression line(QStringLiteral(
      R"re((0x[0-9a-f]+) (?:"(.*?)":|\(has no name\):).*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re"));
  const QStringList lines =
      run(QStringLiteral("xwininfo"), {QStringLiteral("-tree"), QStringLiteral("-id"), id})
          .split(QLatin1Char('\n'));
  for (const QString& text : lines) {
    const QRegularExpressionMatch m = line.match(text);
    if (!m.hasMatch()) continue;
    Box b{m.captured(1),         m.captured(5).toInt(), m.captured(6).toInt(),
          m.captured(3).toInt(), m.captured(4).toInt(), m.captured(2)};
    if (b.width >= 8 && b.height >= 8) boxes << b;
  }
  return boxes;
}
std::optional<XServer::Box> XServer::trayIcon() const {
  const QStringList panels = windows({QStringLiteral("--name"), QStringLiteral("^panel$")});
  for (const QString& panel : panels) {
    const QString hex = QStringLiteral("0x") + QString::number(panel.toULongLong(), 16);
    // The panel's own boxes carry no name; the icon is the program's window,
    // named after it. A click reaches it only once the panel has shown it.
    for (const Box& box : descendants(hex)) {
      if (!box.name.isEmpty() && viewable(box.id)) return box;
    }
  }
  return std::nullopt;
}
void XServer::click(int x, int y, int button) const {
  run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(x), QString::number(y),
                                  QStringLiteral("click"), QString::number(button)});
}
void XServer::clickWindow(const QString& id, int button) const {
  const QRect place = geometryOf(id);
  run(QStringLiteral("xdotool"),
      {QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(place.width() / 2),
       QString::number(place.height() / 2), QStringLiteral("click"), QString::number(button)});
}
bool XServer::viewable(const QString& id) const {
  return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id})
      .contains(QLatin1String("Map State: IsViewable"));
}
QRect XServer::geometryOf(const QString& id) const {
  static const QRegularExpression form(QStringLiteral(R"(Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+))"),
                                       QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch m =
      form.match(run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), id}));
  if (!m.hasMatch()) return {};
  return QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
}
QStringList XServer::mainWindows() const {
  QStringList found;
  for (const QString& id :
       windows({QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Zelk$")})) {
    if (geometryOf(id).width() >= 300) found << id;
  }
  return found;
}
bool XServer::mainWindowShown() const { return !mainWindows().isEmpty(); }

void XServer::closeMainWindow() const {
  for (int attempt = 0; attempt < 3 && mainWindowShown(); ++attempt) {
    for (const QString& id : mainWindows()) requestClose(id);
    pollUntil([&] { return !mainWindowShown(); }, 4000);
  }
}
QStringList XServer::shownOfSize(int width, int height) const {
  QStringList found;
  for (const QString& id :
       windows({QStringLiteral("--onlyvisible"), QStringLiteral("--classname"), QStringLiteral(".*")})) {
    if (geometryOf(id).size() == QSize(width, height)) found << id;
  }
  return found;
}

QImage XServer::screen() const {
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
      image = QImage(xcb_get_image_data(reply), s->width_in_pixels, s->height_in_pixels, QImage::Format_RGB32)
                  .copy();
    }
    free(reply);
  }
  xcb_disconnect(c);
  return image;
}

void XServer::requestClose(const QString& window) const {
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
  // Waits until the server has taken the request: a request written just
  // before the connection closes can be dropped with it on a busy machine.
  free(xcb_request_check(c, xcb_send_event_checked(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                                                    reinterpret_cast<const char*>(&event))));
  xcb_disconnect(c);
}

QMap<QString, QString> XServer::programEnvironment() const {
  return {{QStringLiteral("DISPLAY"), m_display}, {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}};
}

void XServer::type(const QString& text) const {
  run(QStringLiteral("xdotool"),
      {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--"), text});
}

void XServer::key(const QStringList& keys) const {
  run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + keys);
}

}  // namespace zelk::e2e
