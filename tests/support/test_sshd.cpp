#include "tests/support/test_sshd.h"

#include <unistd.h>

#include <algorithm>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

namespace {

bool writeSshdFile(const QString& path, const QByteArray& content, QFile::Permissions permissions) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  file.write(content);
  file.close();
  return file.setPermissions(permissions);
}

}  // namespace

QString TestSshd::runTool(const QString& program, const QStringList& arguments, int* exitCode) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  process.waitForFinished(60000);
  if (exitCode != nullptr) *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return QString::fromUtf8(process.readAll());
}

QString TestSshd::unavailableReason() {
  if (!QFileInfo::exists(QStringLiteral("/usr/sbin/sshd")))
    return QStringLiteral("openssh-server is not installed");
  if (::geteuid() != 0) {
    return QStringLiteral("sshd must run as root to log in as the test user with its own account files");
  }
  int code = -1;
  runTool(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")}, &code);
  if (code != 0) return QStringLiteral("no private mount namespace here");
  return {};
}

TestSshd::TestSshd() = default;

TestSshd::~TestSshd() { stop(); }

QString TestSshd::user() const { return QStringLiteral("root"); }

bool TestSshd::makeHostKey() {
  const QString key = m_dir.filePath(QStringLiteral("host_key"));
  QFile::remove(key);
  QFile::remove(key + QStringLiteral(".pub"));
  QStringList arguments{QStringLiteral("-q"),
                        QStringLiteral("-t"),
                        m_options.hostKeyType,
                        QStringLiteral("-N"),
                        QString(),
                        QStringLiteral("-f"),
                        key};
  int code = -1;
  const QString output = runTool(QStringLiteral("ssh-keygen"), arguments, &code);
  if (code != 0) m_error = QStringLiteral("ssh-keygen: ") + output;
  return code == 0;
}

bool TestSshd::start(const Options& options) {
  m_options = options;
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temporary folder");
    return false;
  }
  if (!makeHostKey()) return false;
  const QString salt = QStringLiteral("zelktest");
  const QString hash = runTool(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-6"),
                                                           QStringLiteral("-salt"), salt, options.password})
                           .trimmed();
  // Only the test user's line: that is all the server looks up.
  writeSshdFile(m_dir.filePath(QStringLiteral("shadow")),
                (user() + QStringLiteral(":") + hash + QStringLiteral(":19000:0:99999:7:::\n")).toUtf8(),
                QFile::ReadOwner | QFile::WriteOwner);
  writeSshdFile(m_dir.filePath(QStringLiteral("pam_sshd")),
                "auth required pam_unix.so\n" +
                    // pam_unix answers a later check from the cached answer, so each
                    // further prompt comes from pam_stress, which asks and caches anew;
                    // pam_unix then checks that new answer.
                    QByteArray("auth required pam_stress.so\nauth required pam_unix.so\n")
                        .repeated(std::max(0, options.keyboardPrompts - 1)) +
                    "account required pam_permit.so\nsession required pam_permit.so\n"
                    "password required pam_deny.so\n",
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  writeSshdFile(m_dir.filePath(QStringLiteral("authorized_keys")),
                options.authorizedKeys.join('\n').toUtf8() + "\n", QFile::ReadOwner | QFile::WriteOwner);
  const bool keys = options.login == Login::publicKey;
  const bool password = options.login == Login::password;
  const bool interactive = options.login == Login::keyboardInteractive;
  const QString config =
      QStringLiteral(
          "ListenAddress %7\n"
          "HostKey %1\n"
          "PidFile %2\n"
          "AuthorizedKeysFile %3\n"
          "StrictModes no\n"
          "LogLevel DEBUG3\n"
          "PermitRootLogin yes\n"
          "PubkeyAuthentication %4\n"
          "PasswordAuthentication %5\n"
          "KbdInteractiveAuthentication %6\n"
          "UsePAM %6\n"
          "AuthenticationMethods any\n"
          "MaxAuthTries 10\n")
          .arg(m_dir.filePath(QStringLiteral("host_key")), m_dir.filePath(QStringLiteral("sshd.pid")),
               m_dir.filePath(QStringLiteral("authorized_keys")),
               keys ? QStringLiteral("yes") : QStringLiteral("no"),
               password ? QStringLiteral("yes") : QStringLiteral("no"),
               interactive ? QStringLiteral("yes") : QStringLiteral("no"), options.listenAddress);
  const QString forced = options.forceCommand.isEmpty()
                             ? QString()
                             : QStringLiteral("ForceCommand ") + options.forceCommand + '\n';
  writeSshdFile(m_dir.filePath(QStringLiteral("sshd_config")), (config + forced).toUtf8(),
                QFile::ReadOwner | QFile::WriteOwner);
  return launch();
}

bool TestSshd::launch() {
  stop();
  QFile::remove(m_dir.filePath(QStringLiteral("sshd.log")));
  if (m_port == 0) m_port = freePort();  // a restart keeps the address
  m_process = std::make_unique<QProcess>();
  m_process->setProcessChannelMode(QProcess::ForwardedChannels);
  // The account files are mounted over the real ones only inside the server's
  // own mount namespace; /run becomes a fresh tmpfs for its privilege folder.
  // A small descriptor limit keeps each session's start quick (sshd closes
  // every possible descriptor before running a command). Debian's bash reads
  // the account's startup files for every command sshd runs; this machine's
  // own (a version manager's set-up takes most of a second, and it waits on
  // a lock another process may hold) are not the server under test, so the
  // server sees them empty, as on a fresh host.
  const QString script = QStringLiteral(
      "set -e; mount --make-rprivate /; mount --bind \"$1\" /etc/shadow; mount --bind \"$2\" "
      "/etc/pam.d/sshd; "
      "home=$(getent passwd \"$(id -u)\" | cut -d: -f6); "
      "for f in /etc/bash.bashrc \"$home/.bashrc\"; do if [ -f \"$f\" ]; then mount --bind /dev/null \"$f\"; fi; "
      "done; "
      "mount -t tmpfs tmpfs /run; mkdir -m 755 /run/sshd; ulimit -n 1024; "
      "exec /usr/sbin/sshd -D -f \"$3\" -E \"$4\" -p \"$5\"");
  m_process->start(QStringLiteral("unshare"),
                   {QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                    QStringLiteral("sh"), m_dir.filePath(QStringLiteral("shadow")),
                    m_dir.filePath(QStringLiteral("pam_sshd")), m_dir.filePath(QStringLiteral("sshd_config")),
                    m_dir.filePath(QStringLiteral("sshd.log")), QString::number(m_port)});
  const bool listening = waitUntil(
      [this]() {
        return m_process->state() == QProcess::NotRunning ||
               log().contains(QStringLiteral("Server listening on"));
      },
      60000);
  if (!listening || m_process->state() == QProcess::NotRunning) {
    m_error = QStringLiteral("sshd did not start: ") + log();
    return false;
  }
  return true;
}

void TestSshd::stop() {
  if (m_process == nullptr) return;
  if (m_process->state() != QProcess::NotRunning) {
    m_process->kill();
    m_process->waitForFinished(10000);
  }
  m_process.reset();
}

QString TestSshd::hostKeyFingerprint() const {
  const QString output = runTool(QStringLiteral("ssh-keygen"),
                                 {QStringLiteral("-lf"), m_dir.filePath(QStringLiteral("host_key.pub"))});
  const QStringList words = output.split(QLatin1Char(' '));
  return words.size() > 1 ? words.at(1) : QString();
}

bool TestSshd::changeHostKey() {
  if (!makeHostKey()) return false;
  return launch();
}

QString TestSshd::log() const {
  QFile file(m_dir.filePath(QStringLiteral("sshd.log")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace zelk::test
