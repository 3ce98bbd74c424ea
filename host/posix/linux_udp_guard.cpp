#include "host/posix/linux_udp_guard.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "engine/guard_helper_path.h"
#include "engine/posix/root_only_program.h"
#include "host/posix/guard_rules.h"
#include "host/posix/kernel_route.h"

namespace zelk::host::posix {

namespace {

// Exit codes of pkexec itself.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
constexpr int kShutdownWaitMs = 5000;

QString firstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    const QFileInfo info(QString::fromLatin1(path));
    if (info.isFile() && info.isExecutable()) return info.filePath();
  }
  return {};
}

}  // namespace

GuardHelperCommand systemGuardHelperCommand(const QString& helperPath) {
  return systemGuardHelperCommand(helperPath, geteuid() == 0);
}

GuardHelperCommand systemGuardHelperCommand(const QString& helperPath, bool runsAsRoot) {
  GuardHelperCommand command;
  // Everything the guard needs is checked before anyone is asked for a
  // password: a prompt for a guard that cannot work is worse than none.
  if (firstExisting({"/usr/sbin/nft", "/sbin/nft"}).isEmpty()) {
    command.failure = QString::fromLatin1(kNftMissingMessage);
    return command;
  }
  const QFileInfo helper(helperPath);
  if (!helper.isFile() || !helper.isExecutable()) {
    command.failure = QString::fromLatin1(kGuardHelperMissingMessage) + QStringLiteral(": ") + helperPath;
    return command;
  }
  if (runsAsRoot) {
    command.program = helper.absoluteFilePath();
    return command;
  }
  if (!engine::isRootOnlyProgram(helper.absoluteFilePath())) {
    command.failure = QString::fromLatin1(engine::kGuardHelperNotRootOnlyMessage) + helper.absoluteFilePath();
    return command;
  }
  const QString pkexec = firstExisting({"/usr/bin/pkexec", "/bin/pkexec"});
  if (pkexec.isEmpty()) {
    command.failure = QString::fromLatin1(kPkexecMissingMessage);
    return command;
  }
  command.program = pkexec;
  command.arguments = {helper.absoluteFilePath()};
  return command;
}

LinuxUdpGuard::LinuxUdpGuard() : LinuxUdpGuard(Options{}) {}

LinuxUdpGuard::LinuxUdpGuard(Options options) : m_options(std::move(options)) {
  if (!m_options.routeDevice) m_options.routeDevice = kernelRouteDevice;
  if (!m_options.deviceReady) m_options.deviceReady = interfaceUpWithAddress;
  if (!m_options.helperCommand) {
    m_options.helperCommand = [] {
      return systemGuardHelperCommand(engine::guardHelperPath(QCoreApplication::applicationDirPath()));
    };
  }
  if (m_options.markerPath.isNull()) {
    m_options.markerPath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                           QStringLiteral("/zelk_guard.active");
  }
}

LinuxUdpGuard::~LinuxUdpGuard() {
  *m_alive = false;
  if (m_helper) {
    m_helper->disconnect();
    // Closing its input ends the helper; the table stays as it is.
    m_helper->closeWriteChannel();
    if (!m_helper->waitForFinished(1000)) m_helper->kill();
    m_helper->waitForFinished(1000);
  }
}

bool LinuxUdpGuard::helperRunning() const { return m_helper && m_helper->state() != QProcess::NotRunning; }

bool LinuxUdpGuard::markerExists() const {
  return !m_options.markerPath.isEmpty() && QFileInfo::exists(m_options.markerPath);
}

void LinuxUdpGuard::writeMarker() const {
  if (m_options.markerPath.isEmpty()) return;
  QDir().mkpath(QFileInfo(m_options.markerPath).absolutePath());
  QFile marker(m_options.markerPath);
  if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) marker.write("zelk_guard\n");
}

void LinuxUdpGuard::removeMarker() const {
  if (!m_options.markerPath.isEmpty()) QFile::remove(m_options.markerPath);
}

std::optional<std::string> LinuxUdpGuard::enable(const std::string& corePath, const std::string& device,
                                                 bool blockAll) {
  std::optional<std::string> outcome = std::string("The firewall guard did not answer");
  bool finished = false;
  enableAsync(corePath, device, blockAll, [&outcome, &finished](std::optional<std::string> failure) {
    outcome = std::move(failure);
    finished = true;
  });
  if (!finished) drainBlocking(kShutdownWaitMs);
  return outcome;
}

void LinuxUdpGuard::enableAsync(const std::string&, const std::string& device, bool blockAll,
                                EnableDone done) {
  // The core is told apart by its firewall mark, not by its path.
  GuardRequest request;
  request.kind = blockAll ? GuardRequest::Kind::BlockAll : GuardRequest::Kind::Udp;
  if (!device.empty() && !isGuardDeviceName(device)) {
    // The block-all guard goes on without the device's permit, as it does
    // for a device that does not exist; the UDP guard cannot.
    if (!blockAll) {
      done(std::string(kGuardDeviceMessage));
      return;
    }
  } else {
    request.device = device;
  }
  submit(request, std::move(done));
}

void LinuxUdpGuard::disable() {
  if (!helperRunning() && !markerExists() && m_queue.empty()) return;
  submit(GuardRequest{}, [](std::optional<std::string> failure) {
    if (failure) std::fprintf(stderr, "Zelk: removing the firewall guard failed: %s\n", failure->c_str());
  });
  drainBlocking(kShutdownWaitMs);
}

void LinuxUdpGuard::disableAsync(std::function<void()> done) {
  // Nothing of ours can be installed: no helper to start, no prompt.
  if (!helperRunning() && !markerExists() && m_queue.empty()) {
    done();
    return;
  }
  submit(GuardRequest{}, [done = std::move(done)](std::optional<std::string> failure) {
    if (failure) std::fprintf(stderr, "Zelk: removing the firewall guard failed: %s\n", failure->c_str());
    done();
  });
}

void LinuxUdpGuard::recoverStaleGuard(EnableDone done) {
  if (!markerExists()) {
    done(std::nullopt);
    return;
  }
  submit(GuardRequest{}, std::move(done));
}

bool LinuxUdpGuard::isTunReady(const std::string& device) {
  if (!isGuardDeviceName(device) || !m_options.deviceReady(device)) return false;
  for (const char* probe : {"8.8.8.8", "1.0.0.1"}) {
    if (m_options.routeDevice(probe) == device) return true;
  }
  return false;
}

std::uint32_t LinuxUdpGuard::setSharingHelper(const std::string& path) {
  std::optional<std::uint32_t> outcome;
  setSharingHelperAsync(path, [&outcome](std::uint32_t code) { outcome = code; });
  if (!outcome) drainBlocking(kShutdownWaitMs);
  return outcome.value_or(std::uint32_t(EIO));
}

void LinuxUdpGuard::setSharingHelperAsync(const std::string& path, std::function<void(std::uint32_t)> done) {
  if (path == m_sharingHelperPath) {
    done(0);
    return;
  }
  std::string previous = std::exchange(m_sharingHelperPath, path);
  // Nothing on and nothing on its way: the next guard reads the new path.
  if (!m_installed && m_queue.empty()) {
    done(0);
    return;
  }
  submit(std::nullopt, [this, alive = std::weak_ptr<bool>(m_alive), path, previous = std::move(previous),
                        done = std::move(done)](std::optional<std::string> failure) {
    if (failure) {
      std::fprintf(stderr, "Zelk: the firewall guard kept its rules: %s\n", failure->c_str());
      const std::shared_ptr<bool> living = alive.lock();
      if (living && *living && m_sharingHelperPath == path) m_sharingHelperPath = previous;
    }
    done(failure ? std::uint32_t(EIO) : 0u);
  });
}

void LinuxUdpGuard::grantCoreAsync(const std::string& corePath, EnableDone done) {
  // One line of the protocol holds the whole path: a line feed would end it.
  if (corePath.empty() || corePath.front() != '/' ||
      corePath.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    done(std::string(kCoreGrantPathMessage));
    return;
  }
  m_queue.push_back({std::nullopt, std::move(done), "grant " + corePath});
  pump();
}

void LinuxUdpGuard::revokeCoreAsync(EnableDone done) {
  m_queue.push_back({std::nullopt, std::move(done), "revoke"});
  pump();
}

void LinuxUdpGuard::submit(std::optional<GuardRequest> request, EnableDone done) {
  m_queue.push_back({std::move(request), std::move(done), {}});
  pump();
}

void LinuxUdpGuard::pump() {
  while (!m_inFlight && !m_queue.empty()) {
    const bool coreLine = !m_queue.front().coreLine.empty();
    // A helper that ended took the right back with it.
    if (m_queue.front().coreLine == "revoke" && !helperRunning()) {
      finishFront(std::nullopt);
      continue;
    }
    if (!coreLine && !m_queue.front().request) {
      if (!m_installed) {
        finishFront(std::nullopt);
        continue;
      }
      m_queue.front().request = m_installed;
    }
    if (!helperRunning()) {
      const GuardHelperCommand command = m_options.helperCommand();
      if (!command.failure.isEmpty()) {
        finishFront(command.failure.toStdString());
        continue;
      }
      m_helper = std::make_unique<QProcess>();
      m_output.clear();
      QProcess* helper = m_helper.get();
      QObject::connect(helper, &QProcess::readyReadStandardOutput, helper, [this] { onHelperOutput(); });
      QObject::connect(helper, &QProcess::finished, helper,
                       [this](int code, QProcess::ExitStatus status) { onHelperEnded(code, status); });
      helper->setProcessChannelMode(QProcess::SeparateChannels);
      helper->start(command.program, command.arguments);
      if (!helper->waitForStarted(kShutdownWaitMs)) {
        m_helper.reset();
        finishFront("The firewall guard helper could not be started: " + command.program.toStdString());
        continue;
      }
    }
    Pending& front = m_queue.front();
    if (coreLine) {
      m_inFlight = true;
      m_helper->write(QByteArray::fromStdString(front.coreLine + "\n"));
      continue;
    }
    // The sharing permit follows the path as it is now, also for a guard
    // asked for before the path changed.
    if (front.request->kind != GuardRequest::Kind::Off)
      front.request->admitSharing = !m_sharingHelperPath.empty();
    // Written before the request goes out: a crash from here on may leave a
    // table, and the next start must know to look.
    if (front.request->kind != GuardRequest::Kind::Off) writeMarker();
    m_inFlight = true;
    m_helper->write(QByteArray::fromStdString(guardRequestLine(*front.request) + "\n"));
  }
}

void LinuxUdpGuard::finishFront(std::optional<std::string> failure) {
  if (m_queue.empty()) return;
  Pending done = std::move(m_queue.front());
  m_queue.pop_front();
  m_inFlight = false;
  if (!failure && done.request) {
    if (done.request->kind == GuardRequest::Kind::Off) {
      removeMarker();
      m_installed.reset();
    } else {
      m_installed = done.request;
    }
  }
  const std::shared_ptr<bool> alive = m_alive;
  done.done(std::move(failure));
  if (*alive) pump();
}

void LinuxUdpGuard::onHelperOutput() {
  m_output += m_helper->readAllStandardOutput();
  qsizetype end = -1;
  while ((end = m_output.indexOf('\n')) >= 0) {
    const QByteArray line = m_output.left(end);
    m_output.remove(0, end + 1);
    if (!m_inFlight) continue;  // nothing asked: not an answer of ours
    const std::shared_ptr<bool> alive = m_alive;
    if (line == "ok") {
      finishFront(std::nullopt);
    } else if (line.startsWith("error ")) {
      finishFront("Firewall guard failed: " + line.mid(6).toStdString());
    } else {
      finishFront(std::string("Firewall guard failed: unexpected answer from the helper"));
    }
    if (!*alive) return;
  }
}

void LinuxUdpGuard::onHelperEnded(int exitCode, QProcess::ExitStatus status) {
  // Forget this helper; the next request starts (and asks for) a new one.
  std::unique_ptr<QProcess> ended = std::move(m_helper);
  ended->disconnect();
  ended.release()->deleteLater();
  if (!m_inFlight) return;
  std::string why;
  if (status == QProcess::NormalExit && exitCode == kPkexecDismissed) {
    why = kGuardPromptRefusedMessage;
  } else if (status == QProcess::NormalExit && exitCode == kPkexecNotAuthorized) {
    why = kGuardNotAuthorizedMessage;
  } else {
    why = "The firewall guard helper ended unexpectedly";
  }
  finishFront(why);
}

void LinuxUdpGuard::drainBlocking(int timeoutMs) {
  while (!m_queue.empty() && m_inFlight && helperRunning()) {
    QProcess* helper = m_helper.get();
    if (!helper->waitForReadyRead(timeoutMs)) {
      if (helperRunning()) {
        finishFront(std::string("The firewall guard did not answer"));
      }
      return;
    }
    onHelperOutput();
  }
}

}  // namespace zelk::host::posix
