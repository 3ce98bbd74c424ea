#include "tests/e2e/zelk_program.h"

#include <zlib.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/storage/box.h"
#include "core/storage/box_store.h"
#include "core/storage/shipped_settings.h"
#include "host/posix/single_instance_guard.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::e2e {

namespace {

// Runs the event loop and lets the children's output drain until `done`
// holds or the limit passes.
template <typename Condition>
bool waitFor(Condition done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Turns off every shipped public service the test left unset, so that the
// program reaches nothing but the test's own loopback servers. A settings box
// that cannot be read is left as the test wrote it.
void turnOffShippedServices() {
  const QString folder = QFileInfo(ZelkProgram::settingsBoxFile()).path();
  QDir().mkpath(folder);
  BoxStore store;
  store.setFolder(folder);
  SharedResult<std::shared_ptr<Box>> opening = store.open(QStringLiteral("settings"));
  if (!test::settle(opening) || opening.isFailed()) {
    SharedResult<> closing = store.closeAll();
    test::settle(closing);
    return;
  }
  std::shared_ptr<Box> box = opening.get();
  std::vector<std::pair<BoxKey, BoxValue>> off;
  for (const ShippedSetting& setting : shippedSettings()) {
    const QString key = QString::fromLatin1(setting.key);
    if (!box->get(key)) off.emplace_back(key, BoxValue(QString()));
  }
  if (!off.empty()) {
    SharedResult<> writing = box->putMany(std::move(off));
    test::settle(writing);
  }
  box.reset();
  SharedResult<> closing = store.closeAll();
  test::settle(closing);
}

}  // namespace

ZelkProgram::ZelkProgram() = default;

ZelkProgram::~ZelkProgram() {
  for (auto& p : m_started) {
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished();
    }
  }
}

void ZelkProgram::setCommand(const QString& program, const QStringList& leading) {
  m_program = program;
  m_leading = leading;
}

QProcess& ZelkProgram::start(const QStringList& arguments, const QMap<QString, QString>& environment) {
  const bool anyRunning = std::any_of(m_started.begin(), m_started.end(),
                                      [](const auto& p) { return p->state() != QProcess::NotRunning; });
  if (!anyRunning && !m_keepShippedServices) turnOffShippedServices();
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Never the machine's real buses: the program must cope without them.
  env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
             QStringLiteral("unix:path=%1/no-bus").arg(test::sandboxRoot()));
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
             QStringLiteral("unix:path=%1/no-session-bus").arg(test::sandboxRoot()));
  for (auto it = environment.begin(); it != environment.end(); ++it) env.insert(it.key(), it.value());
  process->setProcessEnvironment(env);
  if (m_launcher.isEmpty()) {
    process->setProgram(m_program);
    process->setArguments(m_leading + arguments);
  } else {
    process->setProgram(m_launcher.front());
    process->setArguments(m_launcher.mid(1) + QStringList{m_program} + m_leading + arguments);
  }
  process->start();
  process->waitForStarted();
  m_started.push_back(std::move(process));
  return *m_started.back();
}

bool ZelkProgram::waitUntilListening(int limitMs) {
  const QString socket = host::posix::SingleInstanceGuard::socketPath(runtimeFolder());
  return waitFor([&] { return QFile::exists(socket) || running().state() == QProcess::NotRunning; },
                 limitMs) &&
         QFile::exists(socket);
}

bool ZelkProgram::waitForLog(const QString& text, int limitMs) {
  return waitFor([&] { return log().contains(text); }, limitMs);
}

QString ZelkProgram::log() const {
  QFile file(logFile());
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

int ZelkProgram::send(const char* request) const {
  return host::posix::SingleInstanceGuard::send(runtimeFolder(), request, Millis(5000));
}

QStringList ZelkProgram::leftovers() const {
  QStringList found;
  QDirIterator it(test::sandboxRoot(), QDir::Files | QDir::System | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(QStringLiteral(".lock"))) found << path;
  }
  const QString socket = host::posix::SingleInstanceGuard::socketPath(runtimeFolder());
  if (QFile::exists(socket)) found << socket;
  return found;
}

QString ZelkProgram::errors() {
  for (auto& p : m_started) m_errors += QString::fromUtf8(p->readAllStandardError());
  return m_errors;
}

QString ZelkProgram::runtimeFolder() { return test::sandboxRoot() + QStringLiteral("/runtime"); }

QString ZelkProgram::logFile() {
  return test::sandboxRoot() + QStringLiteral("/home/.local/share/online.zelk/Zelk/logs/connection.log");
}

QString ZelkProgram::settingsBoxFile() {
  return test::sandboxRoot() + QStringLiteral("/home/Documents/settings.box");
}

QByteArray ZelkProgram::writeUndecodableSettingsBox() {
  QDir().mkpath(QFileInfo(settingsBoxFile()).path());
  QByteArray frame("\x0c\x00\x00\x00\x01\x01k\x0d", 8);
  const quint32 crc = quint32(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(frame.constData()), uInt(frame.size())));
  for (int i = 0; i < 4; ++i) frame.append(char(crc >> (8 * i)));
  QFile file(settingsBoxFile());
  if (!file.open(QIODevice::WriteOnly) || file.write(frame) != frame.size()) return {};
  return frame;
}

}  // namespace zelk::e2e
