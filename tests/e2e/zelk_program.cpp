#include "tests/e2e/zelk_program.h"

#include <zlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "host/posix/single_instance_guard.h"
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
