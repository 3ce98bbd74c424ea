#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <optional>

namespace zelk::deploymenttest {

// Runs the scripts for real in a private mount namespace around a fake root:
// the system folders are read-only; folders of the test stand in for
// /usr/local/etc, /usr/local/bin and /etc/systemd/system; /run and the
// temporary folder are fresh tmpfs. The PATH holds only stubs (systemctl,
// xray, id, uname, package managers, certbot, firewalls: answers from
// environment knobs, calls recorded in a log) and links to the real tools the
// scripts use (flock, sha256sum, openssl, curl, ...). Nothing outside the
// test's folders changes.
class ScriptSandbox {
 public:
  ScriptSandbox() {
    for (const char* folder : {"etc", "bin", "tools", "local-bin", "systemd", "tmp"})
      QDir(m_dir.path()).mkpath(QString::fromLatin1(folder));
    for (const char* tool :
         {"sh",     "bash",    "cat",       "cp",      "mv",   "rm",  "ln",    "mkdir", "mktemp", "chmod",
          "chown",  "install", "readlink",  "cut",     "tr",   "sed", "head",  "grep",  "cmp",    "wc",
          "base64", "flock",   "sha256sum", "openssl", "curl", "env", "touch", "ls",    "tail"}) {
      const QString real = QStandardPaths::findExecutable(QString::fromLatin1(tool));
      if (!real.isEmpty()) QFile::link(real, m_dir.filePath(QStringLiteral("tools/") + QLatin1String(tool)));
    }
    stub(QStringLiteral("xray"),
         "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  run) if [ \"${STUB_XRAY_REFUSES:-0}\" = 1 ]; then echo 'xray: invalid configuration'; exit 23; "
         "fi ;;\n"
         "  version) echo 'Xray 26.3.27 (stub)' ;;\n"
         "esac\n");
    stub(QStringLiteral("systemctl"),
         "#!/bin/sh\n"
         "echo \"systemctl $*\" >>\"$STUB_LOG\"\n"
         "case \"$1\" in\n"
         "  show) echo ;;\n"
         "  is-active) [ \"${STUB_ACTIVE:-1}\" = 1 ] ;;\n"
         "esac\n");
    stub(QStringLiteral("id"),
         "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  -u) echo \"${STUB_UID:-0}\" ;;\n"
         "  *) echo root ;;\n"
         "esac\n");
    stub(QStringLiteral("uname"),
         "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  -s) echo \"${STUB_KERNEL:-Linux}\" ;;\n"
         "  *) echo \"${STUB_KERNEL:-Linux} x86_64\" ;;\n"
         "esac\n");
    // The scripts' settling pause is no part of what the tests check.
    stub(QStringLiteral("sleep"), "#!/bin/sh\nexit 0\n");
  }

  // A service started by the sandbox's systemctl does not outlive the test.
  ~ScriptSandbox() {
    if (!m_xrayStandIn.isEmpty())
      QProcess::execute(m_xrayStandIn, {QStringLiteral("stop"), m_dir.filePath(QStringLiteral("xray-run"))});
  }
  ScriptSandbox(const ScriptSandbox&) = delete;
  ScriptSandbox& operator=(const ScriptSandbox&) = delete;

  // From now on `systemctl start|stop|restart|is-active xray` runs the Xray
  // service for real: `standIn` (the program xray_stand_in) starts `core`, our
  // core program, in the background on the socks and http inbounds of the
  // applied /usr/local/etc/xray/config.json with their accounts; its outgoing
  // connections leave through the SOCKS5 proxy on 127.0.0.1:`egressPort` (0:
  // directly). Other verbs and units only record their call.
  void serveXray(const QString& standIn, const QString& core, quint16 egressPort = 0) {
    m_xrayStandIn = standIn;
    QDir(m_dir.path()).mkpath(QStringLiteral("xray-run"));
    const QByteArray text =
        "#!/bin/sh\n"
        "echo \"systemctl $*\" >>\"$STUB_LOG\"\n"
        "for unit; do :; done\n"
        "case \"$1\" in\n"
        "  show) echo ;;\n"
        "  start|stop|restart|is-active) [ \"$unit\" = xray ] || exit 0\n"
        "    exec " +
        shellWord(standIn) + " \"$1\" " + shellWord(m_dir.filePath(QStringLiteral("xray-run"))) + " " +
        shellWord(core) + " /usr/local/etc/xray/config.json " + QByteArray::number(egressPort) +
        " ;;\n"
        "esac\n";
    stub(QStringLiteral("systemctl"), text.constData());
  }
  // What the service printed: every start's output, one connection a line.
  QString xrayLog() const {
    QFile file(m_dir.filePath(QStringLiteral("xray-run/xray.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // The running service's process id, 0 when none was started.
  qint64 xrayProcessId() const {
    QFile file(m_dir.filePath(QStringLiteral("xray-run/xray.pid")));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
  }

  static bool available() {
    QProcess process;
    process.start(QStringLiteral("unshare"), arguments(QStringLiteral("mount -t tmpfs tmpfs /run")));
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
  }

  QString path(const QString& name) const { return m_dir.filePath(name); }
  QString etc(const QString& name) const { return m_dir.filePath(QStringLiteral("etc/") + name); }
  QString log() const {
    QFile file(m_dir.filePath(QStringLiteral("calls.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // A command of the fake root; `text` is a shell script recording in
  // $STUB_LOG what it wants the test to see.
  void stub(const QString& name, const char* text) const {
    QFile file(m_dir.filePath(QStringLiteral("bin/") + name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  void removeStub(const QString& name) const { QFile::remove(m_dir.filePath(QStringLiteral("bin/") + name)); }

  struct Result {
    int exitCode = -1;
    QString output;
  };

  // Knobs are NAME=value pairs; SANDBOX_SYSTEMD=0 leaves /run/systemd/system out.
  std::unique_ptr<QProcess> start(const QString& command, const QByteArray& input = {},
                                  const QStringList& knobs = {}) const {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SANDBOX"), m_dir.path());
    environment.insert(QStringLiteral("STUB_LOG"), m_dir.filePath(QStringLiteral("calls.log")));
    for (const QString& knob : knobs)
      environment.insert(knob.section(QLatin1Char('='), 0, 0), knob.section(QLatin1Char('='), 1));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral("unshare"), arguments(QString::fromLatin1(kEnterFakeRoot)) << command);
    process->write(input);
    process->closeWriteChannel();
    return process;
  }

  // Waits on the event loop, so servers of the test keep answering.
  static Result finish(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
      QEventLoop loop;
      QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
      QTimer::singleShot(120000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    EXPECT_EQ(process.state(), QProcess::NotRunning);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
  }

  Result run(const QString& command, const QByteArray& input = {}, const QStringList& knobs = {}) const {
    const auto process = start(command, input, knobs);
    return finish(*process);
  }

  // A program for sshd's ForceCommand: every SSH session's command runs in
  // this fake root (a mount namespace of its own per session, the folders of
  // this sandbox shared by all), with the knobs (NAME=value) and the extra
  // variables set. Standard input and output pass through.
  QString sessionCommand(const QStringList& knobs = {}) const {
    const QString path = m_dir.filePath(QStringLiteral("session.sh"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray text = "#!/bin/sh\nexport SANDBOX=" + shellWord(m_dir.path()) +
                      " STUB_LOG=" + shellWord(m_dir.filePath(QStringLiteral("calls.log"))) + "\n";
    for (const QString& knob : knobs)
      text += "export " + knob.section(QLatin1Char('='), 0, 0).toUtf8() + "=" +
              shellWord(knob.section(QLatin1Char('='), 1)) + "\n";
    text += "exec unshare --mount --propagation private sh -c " +
            shellWord(QString::fromLatin1(kEnterFakeRoot)) + " \"$SSH_ORIGINAL_COMMAND\"\n";
    file.write(text);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }

 private:
  static constexpr char kEnterFakeRoot[] =
      "set -e\n"
      "for d in /usr /etc /bin /sbin /lib /lib32 /lib64 /libx32 /opt /srv /var /boot /root /home; do\n"
      "  if [ -d \"$d\" ] && [ ! -L \"$d\" ]; then mount --rbind \"$d\" \"$d\"; mount -o remount,bind,ro "
      "\"$d\"; fi\n"
      "done\n"
      "mount --bind \"$SANDBOX/etc\" /usr/local/etc\n"
      "mount --bind \"$SANDBOX/local-bin\" /usr/local/bin\n"
      "mount --bind \"$SANDBOX/systemd\" /etc/systemd/system\n"
      "mount -t tmpfs tmpfs /run\n"
      "mount -t tmpfs tmpfs \"$SANDBOX/tmp\"\n"
      "if [ \"${SANDBOX_SYSTEMD:-1}\" = 1 ]; then mkdir -p /run/systemd/system; fi\n"
      "export PATH=\"$SANDBOX/bin:$SANDBOX/tools\" TMPDIR=\"$SANDBOX/tmp\"\n"
      "cd /\n"
      "exec sh -c \"$0\"\n";

  static QByteArray shellWord(const QString& text) {
    QByteArray word = text.toUtf8();
    word.replace("'", "'\"'\"'");
    return "'" + word + "'";
  }

  static QStringList arguments(const QString& inner) {
    QStringList list = {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                        QStringLiteral("private")};
    if (geteuid() != 0) list << QStringLiteral("--user") << QStringLiteral("--map-root-user");
    return list << QStringLiteral("sh") << QStringLiteral("-c") << inner;
  }

  QTemporaryDir m_dir;
  QString m_xrayStandIn;
};

// Serves one body for every request, over TLS when given a configuration.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(QByteArray body, std::optional<QSslConfiguration> tls = std::nullopt)
      : m_body(std::move(body)), m_tls(tls.has_value()) {
    if (tls) {
      auto* server = new QSslServer();
      server->setSslConfiguration(*tls);
      m_server.reset(server);
    } else {
      m_server = std::make_unique<QTcpServer>();
    }
    EXPECT_TRUE(m_server->listen(QHostAddress::LocalHost));
    QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(), [this] {
      while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // Each connection's request on its own; all of them kept for the test.
          const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
          socket->setProperty("request", request);
          if (!request.contains("\r\n\r\n") || socket->property("answered").toBool()) return;
          socket->setProperty("answered", true);
          m_request += request;
          socket->write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(m_body.size()) +
                        "\r\n\r\n" + m_body);
          socket->disconnectFromHost();
        });
      }
    });
  }
  QString url() const {
    return QStringLiteral("%1://127.0.0.1:%2/install.sh")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_server->serverPort());
  }
  int requests() const { return int(m_request.count("\r\n\r\n")); }

 private:
  QByteArray m_body;
  bool m_tls;
  std::unique_ptr<QTcpServer> m_server;
  QByteArray m_request;
};

}  // namespace zelk::deploymenttest
