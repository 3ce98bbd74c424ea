#include "tests/e2e/ui_driver.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QQueue>

#include "tests/support/test_env.h"

namespace zelk::e2e {

namespace {

constexpr int kCallLimitMs = 5000;

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// Bits of the AT-SPI state set (AtspiStateType).
enum AtspiState : int {
  kStateChecked = 4,
  kStateEnabled = 8,
  kStateExpandable = 9,
  kStateExpanded = 10,
  kStateFocusable = 11,
  kStateFocused = 12,
  kStateSelected = 23,
  kStateShowing = 25,
  kStateVisible = 30,
  kStateHasPopup = 42,
};

// A session bus of our own: nothing on it but what the test starts, so the
// program meets no desktop services of the machine.
const char* const kSessionBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

void stopProcess(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  p.terminate();
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished();
  }
}

}  // namespace

QString Find::describe() const {
  QStringList parts;
  if (!role.isEmpty()) parts << role;
  if (!name.isEmpty()) parts << QStringLiteral("named \"%1\"").arg(name);
  if (!id.isEmpty()) parts << QStringLiteral("with id \"%1\"").arg(id);
  if (parts.isEmpty()) parts << QStringLiteral("any control");
  return parts.join(QLatin1Char(' '));
}

struct UiDriver::Private {
  XServer x;
  QString folder;
  QProcess sessionBus;
  QProcess launcher;
  QString sessionAddress;
  QString a11yAddress;
  QString connectionName;
  std::optional<QDBusConnection> bus;
  QString appService;
  std::optional<bool> idsPublished;
  QString startFailure;

  QDBusConnection& a11y() { return *bus; }

  QDBusMessage call(const Control& c, const QString& interface, const QString& method,
                    const QVariantList& arguments = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(c.service, c.path, interface, method);
    m.setArguments(arguments);
    return a11y().call(m, QDBus::Block, kCallLimitMs);
  }
  QVariant property(const Control& c, const QString& interface, const QString& name) {
    const QDBusMessage reply =
        call(c, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
  }
  static bool ok(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
  }

  QList<Control> children(const Control& c) {
    QList<Control> found;
    const QDBusMessage reply = call(c, kAccessible, QStringLiteral("GetChildren"));
    if (!ok(reply)) return found;
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString service;
      QDBusObjectPath path;
      arg.beginStructure();
      arg >> service >> path;
      arg.endStructure();
      found << Control{service, path.path()};
    }
    arg.endArray();
    return found;
  }

  QList<uint> states(const Control& c) {
    QList<uint> words;
    const QDBusMessage reply = call(c, kAccessible, QStringLiteral("GetState"));
    if (!ok(reply)) return words;
    const QVariant v = reply.arguments().constFirst();
    if (v.canConvert<QDBusArgument>()) {
      const QDBusArgument arg = v.value<QDBusArgument>();
      arg.beginArray();
      while (!arg.atEnd()) {
        uint word = 0;
        arg >> word;
        words << word;
      }
      arg.endArray();
    } else {
      for (const QVariant& w : v.toList()) words << w.toUInt();
    }
    return words;
  }

  QRect extents(const Control& c) {
    const QDBusMessage reply =
        call(c, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {QVariant(0u)});
    if (!ok(reply)) return {};
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    arg.beginStructure();
    arg >> x >> y >> w >> h;
    arg.endStructure();
    return QRect(x, y, w, h);
  }

  std::optional<Control> parent(const Control& c) {
    const QDBusMessage reply = call(c, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {kAccessible, QStringLiteral("Parent")});
    if (!ok(reply)) return std::nullopt;
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = value.value<QDBusArgument>();
    QString service;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> service >> path;
    arg.endStructure();
    if (path.path().isEmpty() || path.path() == kRootPath || path.path() == c.path) return std::nullopt;
    return Control{service, path.path()};
  }

  // The part of the control's box that its ancestors let show (a scrolled
  // page clips what lies beyond its viewport), and the innermost ancestor
  // that clips the control's middle: the one to scroll.
  struct Visibility {
    QRect window;                  // the outermost ancestor's box
    std::optional<QRect> clipper;  // the innermost one beside which the middle lies
    QString clipperRole;
  };
  Visibility visibility(const Control& c) {
    const QPoint middle = extents(c).center();
    Visibility v;
    std::optional<Control> at = parent(c);
    for (int depth = 0; at && depth < 64; ++depth, at = parent(*at)) {
      const QRect outer = extents(*at);
      if (outer.isEmpty()) continue;
      v.window = outer;
      if (!v.clipper && !outer.contains(middle)) {
        v.clipper = outer;
        const QDBusMessage role = call(*at, kAccessible, QStringLiteral("GetRoleName"));
        if (ok(role)) v.clipperRole = role.arguments().constFirst().toString();
      }
    }
    return v;
  }

  QString id(const Control& c) {
    if (idsPublished == false) return {};
    const QDBusMessage reply = call(c, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {kAccessible, QStringLiteral("AccessibleId")});
    if (!idsPublished) idsPublished = ok(reply);
    if (!ok(reply)) return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
  }

  // The names of the control's actions ("Press", "Toggle", ...), in order.
  QStringList actions(const Control& c) {
    QStringList names;
    const QDBusMessage reply = call(c, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("GetActions"));
    if (!ok(reply)) return names;
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString name, description, keys;
      arg.beginStructure();
      arg >> name >> description >> keys;
      arg.endStructure();
      names << name;
    }
    arg.endArray();
    return names;
  }

  void doAction(const Control& control, int index);

  ControlInfo info(const Control& c, int depth) {
    ControlInfo i;
    i.control = c;
    i.depth = depth;
    i.name = property(c, kAccessible, QStringLiteral("Name")).toString();
    i.description = property(c, kAccessible, QStringLiteral("Description")).toString();
    const QDBusMessage role = call(c, kAccessible, QStringLiteral("GetRoleName"));
    if (ok(role)) i.role = role.arguments().constFirst().toString();
    i.id = id(c);
    const QList<uint> words = states(c);
    const auto has = [&](int bit) {
      const int word = bit / 32;
      return word < words.size() && (words[word] & (1u << (bit % 32))) != 0;
    };
    i.focusable = has(kStateFocusable);
    i.focused = has(kStateFocused);
    i.showing = has(kStateVisible) && has(kStateShowing);
    i.checked = has(kStateChecked);
    i.selected = has(kStateSelected);
    i.expandable = has(kStateExpandable);
    i.expanded = has(kStateExpanded);
    i.hasPopup = has(kStateHasPopup);
    i.enabled = has(kStateEnabled);
    i.extents = extents(c);
    i.actions = actions(c);
    return i;
  }

  // The program's windows: the application's children.
  QList<Control> windows() {
    if (appService.isEmpty()) return {};
    return children(Control{appService, kRootPath});
  }

  // Walks the windows breadth first, skipping what is not shown unless
  // asked; `visit` returns false to stop.
  template <typename Visit>
  void walk(bool hiddenToo, Visit visit) {
    QQueue<std::pair<Control, int>> queue;
    for (const Control& w : windows()) queue.enqueue({w, 0});
    QList<Control> seen;
    while (!queue.isEmpty()) {
      const auto [c, depth] = queue.dequeue();
      if (seen.contains(c)) continue;
      seen << c;
      const ControlInfo i = info(c, depth);
      if (!hiddenToo && !i.showing) continue;
      if (!visit(i)) return;
      for (const Control& child : children(c)) queue.enqueue({child, depth + 1});
    }
  }

  static bool matches(const ControlInfo& i, const Find& what) {
    return (what.name.isEmpty() || i.name == what.name) && (what.role.isEmpty() || i.role == what.role) &&
           (what.id.isEmpty() || i.id == what.id);
  }
};

UiDriver::UiDriver() : d(std::make_unique<Private>()) {
  if (d->x.display().isEmpty()) {
    d->startFailure = QStringLiteral("Xvfb did not start");
    return;
  }
  static int count = 0;
  d->folder = test::sandboxRoot() + QStringLiteral("/desktop-%1").arg(++count);
  QDir().mkpath(d->folder);
  const QString config = d->folder + QStringLiteral("/session-bus.conf");
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    d->startFailure = QStringLiteral("cannot write ") + config;
    return;
  }
  const QString socket = d->folder + QStringLiteral("/session-bus");
  file.write(QString::fromLatin1(kSessionBusConfig).arg(socket).toUtf8());
  file.close();

  QProcessEnvironment env = d->x.environment();
  d->sessionBus.setProcessEnvironment(env);
  d->sessionBus.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  if (!pollUntil([&] { return d->sessionBus.canReadLine() || d->sessionBus.state() == QProcess::NotRunning; },
                 10000) ||
      !d->sessionBus.canReadLine()) {
    d->startFailure = QStringLiteral("dbus-daemon did not start: ") +
                      QString::fromUtf8(d->sessionBus.readAllStandardError());
    return;
  }
  d->sessionAddress = QString::fromUtf8(d->sessionBus.readLine()).trimmed();

  // The accessibility bus, started at once rather than on the first request
  // so that a slow start shows here and not as a missing program.
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), d->sessionAddress);
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
  d->launcher.setProcessEnvironment(env);
  d->launcher.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                    {QStringLiteral("--launch-immediately")});

  d->connectionName = QStringLiteral("ui-driver-session-%1").arg(count);
  QDBusConnection session = QDBusConnection::connectToBus(d->sessionAddress, d->connectionName);
  if (!session.isConnected()) {
    d->startFailure = QStringLiteral("cannot reach the session bus at ") + d->sessionAddress;
    return;
  }
  const QString busName = QStringLiteral("org.a11y.Bus");
  if (!pollUntil(
          [&] {
            return session.interface()->isServiceRegistered(busName).value() ||
                   d->launcher.state() == QProcess::NotRunning;
          },
          15000) ||
      !session.interface()->isServiceRegistered(busName).value()) {
    d->startFailure = QStringLiteral("at-spi-bus-launcher did not start: ") +
                      QString::fromUtf8(d->launcher.readAllStandardError());
    return;
  }
  const QDBusMessage reply =
      session.call(QDBusMessage::createMethodCall(busName, QStringLiteral("/org/a11y/bus"), busName,
                                                  QStringLiteral("GetAddress")),
                   QDBus::Block, kCallLimitMs);
  if (!Private::ok(reply)) {
    d->startFailure = QStringLiteral("no accessibility bus address: ") + reply.errorMessage();
    return;
  }
  d->a11yAddress = reply.arguments().constFirst().toString();
  d->bus = QDBusConnection::connectToBus(d->a11yAddress, d->connectionName + QStringLiteral("-a11y"));
  if (!d->bus->isConnected()) {
    d->startFailure = QStringLiteral("cannot reach the accessibility bus at ") + d->a11yAddress;
    d->bus.reset();
  }
}

UiDriver::~UiDriver() {
  if (d->bus) {
    d->bus.reset();
    QDBusConnection::disconnectFromBus(d->connectionName + QStringLiteral("-a11y"));
  }
  QDBusConnection::disconnectFromBus(d->connectionName);
  // The launcher ends its bus, and the registry with it.
  stopProcess(d->launcher);
  stopProcess(d->sessionBus);
}

bool UiDriver::ready() const { return d->startFailure.isEmpty() && d->bus.has_value(); }

QMap<QString, QString> UiDriver::programEnvironment() const {
  QMap<QString, QString> env = d->x.programEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), d->sessionAddress);
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  // The desktop's settings (the system proxy among them) in a keyfile under
  // the test's own config folder, never the machine's dconf.
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  return env;
}

XServer& UiDriver::x() { return d->x; }

bool UiDriver::attach(const QProcess& program, int limitMs) {
  if (!ready()) {
    m_failure = d->startFailure;
    return false;
  }
  const qint64 pid = program.processId();
  QDBusConnectionInterface* daemon = d->a11y().interface();
  const auto lookUp = [&] {
    if (program.state() == QProcess::NotRunning) return true;
    const QStringList names = daemon->registeredServiceNames().value();
    for (const QString& name : names) {
      if (!name.startsWith(QLatin1Char(':'))) continue;
      if (daemon->servicePid(name).value() != static_cast<uint>(pid)) continue;
      d->appService = name;
      return !d->windows().isEmpty();
    }
    return false;
  };
  if (!pollUntil(lookUp, limitMs) || program.state() == QProcess::NotRunning) {
    m_failure = d->appService.isEmpty()
                    ? QStringLiteral("the program never joined the accessibility bus")
                    : QStringLiteral("the program shows no window on the accessibility bus");
    if (program.state() == QProcess::NotRunning) m_failure += QStringLiteral(" (it ended)");
    return false;
  }
  return true;
}

QList<Control> UiDriver::findAll(const Find& what) {
  QList<Control> found;
  if (!what.id.isEmpty() && d->idsPublished == false) return found;
  d->walk(what.hiddenToo, [&](const ControlInfo& i) {
    if (Private::matches(i, what)) found << i.control;
    return true;
  });
  return found;
}

std::optional<Control> UiDriver::find(const Find& what) {
  std::optional<Control> found;
  d->walk(what.hiddenToo, [&](const ControlInfo& i) {
    if (Private::matches(i, what)) found = i.control;
    return !found.has_value() && (what.id.isEmpty() || d->idsPublished != false);
  });
  return found;
}

std::optional<Control> UiDriver::waitFor(const Find& what, int limitMs) {
  std::optional<Control> found;
  pollUntil(
      [&] { return (found = find(what)).has_value() || (!what.id.isEmpty() && d->idsPublished == false); },
      limitMs);
  if (!found) {
    m_failure = (!what.id.isEmpty() && d->idsPublished == false)
                    ? QStringLiteral("this toolkit publishes no accessible ids; find %1 by name and role")
                          .arg(what.describe())
                    : QStringLiteral("no %1 appeared; shown:\n%2").arg(what.describe(), dump());
  }
  return found;
}

bool UiDriver::waitGone(const Find& what, int limitMs) {
  if (pollUntil([&] { return !find(what).has_value(); }, limitMs)) return true;
  m_failure = QStringLiteral("%1 stayed; shown:\n%2").arg(what.describe(), dump());
  return false;
}

bool UiDriver::waitEnabled(const Control& control, int limitMs) {
  const auto enabled = [&] {
    const QList<uint> words = d->states(control);
    return !words.isEmpty() && (words[0] & (1u << kStateEnabled)) != 0;
  };
  if (pollUntil(enabled, limitMs)) return true;
  m_failure = QStringLiteral("the control stayed disabled; shown:\n") + dump();
  return false;
}

void UiDriver::Private::doAction(const Control& control, int index) {
  // Not waited for: a press that opens a modal dialog answers only when
  // the dialog closes.
  QDBusMessage m = QDBusMessage::createMethodCall(
      control.service, control.path, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"));
  m.setArguments({QVariant(index)});
  m.setAutoStartService(false);
  a11y().asyncCall(m, kCallLimitMs);
}

bool UiDriver::activate(const Control& control) {
  // A disabled control drops a press, as it drops a user's click; a busy
  // program enables it later than a quiet one.
  if (!waitEnabled(control)) return false;
  const QStringList names = d->actions(control);
  for (const QString& wanted :
       {QStringLiteral("Press"), QStringLiteral("Toggle"), QStringLiteral("ShowMenu")}) {
    const qsizetype index = names.indexOf(wanted);
    if (index < 0) continue;
    d->doAction(control, int(index));
    return true;
  }
  return click(control);
}

bool UiDriver::act(const Control& control, const QString& action) {
  if (!waitEnabled(control)) return false;
  const qsizetype index = d->actions(control).indexOf(action);
  if (index < 0) {
    m_failure = QStringLiteral("the control has no action \"%1\"; it has [%2]")
                    .arg(action, d->actions(control).join(QStringLiteral(", ")));
    return false;
  }
  d->doAction(control, int(index));
  return true;
}

bool UiDriver::click(const Control& control) {
  if (!waitEnabled(control)) return false;
  if (!scrollIntoView(control)) return false;
  const QRect r = d->extents(control);
  if (r.isEmpty()) {
    m_failure = QStringLiteral("the control has no place on the screen to click");
    return false;
  }
  d->x.click(r.center().x(), r.center().y(), 1);
  return true;
}

bool UiDriver::scrollIntoView(const Control& control) {
  // A user scrolls a control below the page's visible part into view before
  // clicking it; a click at its place would land on whatever covers it.
  // Only a control beyond its window's edge is scrolled to: items of a
  // popup (a combo box's list, a row's menu) lie outside their owner's box
  // but show in a window of their own, and a wheel over a combo box would
  // change its choice.
  for (int turn = 0; turn < 60; ++turn) {
    const QRect box = d->extents(control);
    const Private::Visibility seen = d->visibility(control);
    if (box.isEmpty() || seen.window.isEmpty() || seen.window.contains(box.center())) return true;
    if (!seen.clipper) break;
    if (seen.clipperRole == QLatin1String("combo box") || seen.clipperRole == QLatin1String("menu") ||
        seen.clipperRole == QLatin1String("list item")) {
      return true;
    }
    const QRect& view = *seen.clipper;
    const int wheel = box.center().y() > view.bottom() ? 5 : box.center().y() < view.top() ? 4 : 0;
    if (wheel == 0) break;  // beside the view, not above or below it
    d->x.run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(view.center().x()),
                                         QString::number(view.center().y()), QStringLiteral("click"),
                                         QString::number(wheel)});
  }
  m_failure = QStringLiteral("the control could not be scrolled into view; shown:\n") + dump();
  return false;
}

bool UiDriver::type(const Control& control, const QString& text) {
  if (!click(control)) return false;
  d->x.type(text);
  return true;
}

void UiDriver::key(const QStringList& keys) { d->x.key(keys); }

QString UiDriver::text(const Control& control) {
  const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
  const QVariant count = d->property(control, textInterface, QStringLiteral("CharacterCount"));
  if (count.isValid()) {
    const QDBusMessage reply =
        d->call(control, textInterface, QStringLiteral("GetText"), {QVariant(0), QVariant(count.toInt())});
    if (Private::ok(reply)) return reply.arguments().constFirst().toString();
  }
  return d->property(control, kAccessible, QStringLiteral("Name")).toString();
}

ControlInfo UiDriver::info(const Control& control) { return d->info(control, 0); }

QList<ControlInfo> UiDriver::tree() {
  // Depth first for reading: each object followed by its children.
  QList<ControlInfo> all;
  std::function<void(const Control&, int)> visit = [&](const Control& c, int depth) {
    all << d->info(c, depth);
    if (depth > 64) return;
    for (const Control& child : d->children(c)) visit(child, depth + 1);
  };
  for (const Control& w : d->windows()) visit(w, 0);
  return all;
}

QString UiDriver::dump(bool hiddenToo) {
  QStringList lines;
  for (const ControlInfo& i : tree()) {
    if (!i.showing && !hiddenToo) continue;
    const QRect& r = i.extents;
    lines << QStringLiteral("%1%2 \"%3\"%4 (%5,%6 %7x%8)%9")
                     .arg(QString(i.depth * 2, QLatin1Char(' ')), i.role, i.name,
                          i.id.isEmpty() ? QString() : QStringLiteral(" #") + i.id)
                     .arg(r.x())
                     .arg(r.y())
                     .arg(r.width())
                     .arg(r.height())
                     .arg(i.focusable ? QStringLiteral(" focusable") : QString()) +
                 (i.showing ? QString() : QStringLiteral(" hidden"));
  }
  return lines.join(QLatin1Char('\n'));
}

bool UiDriver::declineFirstUseOffer(int limitMs) {
  const Find later{.name = QStringLiteral("Maybe later"), .role = QStringLiteral("push button")};
  const std::optional<Control> button = waitFor(later, limitMs);
  return button && activate(*button) && waitGone(later, limitMs);
}

}  // namespace zelk::e2e
