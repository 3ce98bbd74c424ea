/*
 * Runs the deployment shell scripts produced by DeploymentCommands inside a ScriptSandbox and
 * checks exit codes, exact output and the files left behind. A test builds a command, runs it with
 * optional standard input and environment knobs that steer the fake server tools, then reads
 * results back through the sandbox's paths and call log. State lives in the sandbox, so steps
 * within one test build on each other and their order matters, while separate tests share nothing.
 * TlsSandbox adds a view of the published certificate, and the certbot helpers record and rebuild
 * argument lists. The last tests let the sandbox run a real listener process and send proxy
 * traffic through it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "core/text/base64_codec.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_remote_snapshot.h"
#include "tests/features/deployment/services/deployment_pki.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/features/deployment/support/deployment_script_sandbox.h"
#include "tests/support/ci_skips.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using namespace deploymenttest;

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// Lower-case hex without separators, 64 characters long. applyExpected() takes this form as the
// digest of the configuration it expects to replace, and the snapshot's configSha256 is compared
// with it as well.
QString digestOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A skip or fatal failure raised in SetUp keeps gtest from running the test body, so no script is
// started on a machine where the mount namespace cannot be made.
class DeploymentScriptsSandbox : public testing::Test {
 protected:
  void SetUp() override {
    if (!ScriptSandbox::available())
      ZELK_SKIP_OR_FAIL_IN_CI("unshare cannot make a private mount namespace here");
  }
};

// Takes one sandbox through a chain of applies. Each call names the digest of the document the
// previous step left in place, so moving or dropping a step changes what the later ones must
// expect. The three documents differ only in "n", which is enough to give them different digests.
TEST_F(DeploymentScriptsSandbox, ApplyIsACompareAndSwap) {
  ScriptSandbox box;
  const QString config = box.etc(QStringLiteral("xray/config.json"));
  const QString backup = config + QStringLiteral(".tarno-backup");
  const QByteArray first = R"({"inbounds":[],"n":1})";
  const QByteArray second = R"({"inbounds":[],"n":2})";
  const QByteArray third = R"({"inbounds":[],"n":3})";

  // The word "missing" stands where a digest would go and means that no configuration may exist
  // yet. The same call is repeated below once the file is there, and then it has to be refused.
  auto result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), first);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(result.output, "active\n");
  EXPECT_EQ(fileBytes(config), first);
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(config).constData(), &status), 0);
  // Masking with 0777 drops the file type bits that st_mode also carries. What remains must be
  // read and write for the owner alone, since the configuration holds keys and accounts.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Nothing was replaced by this first apply, so there is nothing to back up yet.
  EXPECT_FALSE(QFile::exists(backup));

  // A configuration written meanwhile by someone else is not overwritten.
  result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), second);
  EXPECT_EQ(result.exitCode, 33);
  EXPECT_EQ(result.output, "Server configuration changed; test the connection and retry\n");
  EXPECT_EQ(fileBytes(config), first);

  // The first replaced file is kept once, never overwritten.
  result = box.run(DeploymentCommands::applyExpected(digestOf(first)), second);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  // Two replacements have now happened, first by second and second by third. The backup must still
  // hold the first document: had the script refreshed it on each apply, it would contain "n":2
  // here.
  result = box.run(DeploymentCommands::applyExpected(digestOf(second)), third);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(fileBytes(config), third);
  EXPECT_EQ(fileBytes(backup), first);

  // Xray refusing the document leaves everything as it was.
  result = box.run(DeploymentCommands::applyExpected(digestOf(third)), second,
                   {QStringLiteral("STUB_XRAY_REFUSES=1")});
  // Exit code 23 belongs to a document refused before it is put in place, while 30 below means
  // that it was in place and the service did not come up. Both must end with the third document on
  // disk.
  EXPECT_EQ(result.exitCode, 23);
  EXPECT_EQ(result.output, "xray: invalid configuration\n");
  EXPECT_EQ(fileBytes(config), third);

  // Xray not coming up: the previous configuration is back.
  result =
      box.run(DeploymentCommands::applyExpected(digestOf(third)), second, {QStringLiteral("STUB_ACTIVE=0")});
  EXPECT_EQ(result.exitCode, 30);
  EXPECT_EQ(result.output, "Xray failed to start; previous configuration restored\n");
  EXPECT_EQ(fileBytes(config), third);

  // Metadata only: replaced, tested, not restarted; the document stays pure JSON.
  const int restarts = box.log().count(QStringLiteral("restart"));
  result = box.run(DeploymentCommands::applyExpected(digestOf(third), true), second);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(result.output, "metadata-updated\n");
  EXPECT_EQ(fileBytes(config), second);
  EXPECT_EQ(box.log().count(QStringLiteral("restart")), restarts);

  // No temporary files are left behind.
  EXPECT_EQ(
      QDir(box.etc(QStringLiteral("xray"))).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')),
      QStringLiteral(".zelk.lock config.json config.json.tarno-backup"));
}

// With no earlier configuration there is nothing to put back, so undoing the failed start means
// deleting the new file. The server is then "missing" again, and a retry with the same expectation
// can succeed.
TEST_F(DeploymentScriptsSandbox, FailedFirstStartRemovesTheNewFile) {
  ScriptSandbox box;
  const auto result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")),
                              R"({"inbounds":[]})", {QStringLiteral("STUB_ACTIVE=0")});
  EXPECT_EQ(result.exitCode, 30);
  EXPECT_FALSE(QFile::exists(box.etc(QStringLiteral("xray/config.json"))));
}

// Covers three conditions of a server: no configuration, a valid one in each service state, and
// one over the size limit. The text is fed to DeploymentRemoteSnapshot::parse(), so script and
// parser are held to the same format.
TEST_F(DeploymentScriptsSandbox, InspectionOutputParsesAndRestores) {
  ScriptSandbox box;
  auto result = box.run(DeploymentCommands::inspection());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "ZELK_REMOTE_V1\nmissing\n");
  // Reading an empty server leaves nothing behind, not even the lock.
  EXPECT_FALSE(QFile::exists(box.etc(QStringLiteral("xray"))));

  DeploymentServer server = readyServer();
  server.links = {makeLink(DeploymentProtocol::vless, QStringLiteral("v1")),
                  makeLink(DeploymentProtocol::http, QStringLiteral("p1"), 8080)};
  const QByteArray config = QByteArray::fromStdString(buildDeploymentConfig(server));
  ASSERT_EQ(box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), config).exitCode, 0);
  // The configuration is applied once before the loop and inspection only reads it, so one sandbox
  // serves all three knobs. Digest and content must come out the same each time, also when Xray
  // refuses the document: state alone changes.
  for (const auto& [knob, state] :
       {std::pair{"STUB_ACTIVE=1", "active"}, std::pair{"STUB_ACTIVE=0", "inactive"},
        std::pair{"STUB_XRAY_REFUSES=1", "invalid"}}) {
    result = box.run(DeploymentCommands::inspection(), {}, {QString::fromLatin1(knob)});
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    const DeploymentRemoteSnapshot snapshot = DeploymentRemoteSnapshot::parse(result.output.toStdString());
    EXPECT_EQ(snapshot.state, state);
    EXPECT_EQ(snapshot.configSha256, digestOf(config));
    EXPECT_EQ(snapshot.config, config.toStdString());
    // No certificate script has run in this sandbox, so no mode file exists and the parsed TLS
    // mode has to be empty.
    EXPECT_EQ(snapshot.tlsMode, "");
    EXPECT_EQ(snapshot.restore(readyServer()).links.size(), 2u);
  }

  QFile file(box.etc(QStringLiteral("xray/config.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // One byte over 2 MiB, that is 2097153 bytes, written straight over the file without going
  // through the apply script. Inspection must stop with its own exit code instead of sending a
  // cut-off document.
  file.write(QByteArray(2 * 1024 * 1024 + 1, ' '));
  file.close();
  result = box.run(DeploymentCommands::inspection());
  EXPECT_EQ(result.exitCode, 32);
  EXPECT_EQ(result.output, "Deployment configuration is too large\n");
}

// Holds the script's lock file from the test process, proves through the kernel's lock table that
// the script is blocked on it, then releases the lock and lets the apply finish. Watching the
// table avoids guessing with a fixed sleep whether the script has reached the lock.
TEST_F(DeploymentScriptsSandbox, ApplyWaitsWhileTheLockIsHeld) {
  ScriptSandbox box;
  // The lock file lives in a directory that does not exist on a fresh server, so it has to be made
  // before open() can create the file.
  ASSERT_TRUE(QDir().mkpath(box.etc(QStringLiteral("xray"))));
  const QByteArray lockPath = QFile::encodeName(box.etc(QStringLiteral("xray/.zelk.lock")));
  // O_CLOEXEC keeps the descriptor out of the child process. An flock belongs to the open file
  // description, so an inherited copy would keep the lock held after this process closes its own.
  const int lock = ::open(lockPath.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // A shared lock is enough to block the script, because an apply needs the lock exclusively. Two
  // shared holders would not block each other, so the test would also fail if the script asked for
  // a shared lock.
  ASSERT_EQ(::flock(lock, LOCK_SH), 0);  // as a reader of the configuration holds it
  struct stat status {};
  // The inode number is what identifies this file in /proc/locks, which lists no paths.
  ASSERT_EQ(::fstat(lock, &status), 0);

  // start() is used in place of run() because the script cannot end until this test lets go of the
  // lock; waiting for its result here would hang.
  const auto process = box.start(DeploymentCommands::applyExpected(QStringLiteral("missing")), "{}");
  // The kernel lists a blocked request on our lock file with an arrow.
  const QRegularExpression waiter(QStringLiteral("->.*:%1 ").arg(status.st_ino));
  const auto waiting = [&] {
    QFile locks(QStringLiteral("/proc/locks"));
    return locks.open(QIODevice::ReadOnly) && waiter.match(QString::fromLatin1(locks.readAll())).hasMatch();
  };
  QEventLoop loop;
  QTimer poll;
  // Polling also stops when the process has ended, for instance after a script error, so that such
  // a run fails at once and not after the full 60 seconds.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (waiting() || process->state() == QProcess::NotRunning) loop.quit();
  });
  poll.start(10);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  // The loop may have ended for any of three reasons: the script waits, it exited, or time ran
  // out. Asking again here separates the first from the others and prints the script's output if
  // it is not the one.
  ASSERT_TRUE(waiting()) << process->readAll().toStdString();
  // Checked while the script is known to be blocked, so it shows that the lock is taken before the
  // configuration is written.
  EXPECT_FALSE(QFile::exists(box.etc(QStringLiteral("xray/config.json"))));

  ::flock(lock, LOCK_UN);
  ::close(lock);
  const auto result = ScriptSandbox::finish(*process);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(fileBytes(box.etc(QStringLiteral("xray/config.json"))), "{}");
}

// Each row breaks one requirement and expects its own exit code and message; the first row breaks
// none and prints the system's name. A new sandbox per row matters because removing systemctl
// would otherwise carry over to the rows after it.
TEST_F(DeploymentScriptsSandbox, PreflightNamesWhatTheServerLacks) {
  const struct {
    const char* knob;
    bool withSystemctl;
    int exitCode;
    const char* output;
  } cases[] = {
      {"STUB_UID=0", true, 0, "Linux x86_64\n"},
      {"STUB_UID=1000", true, 10, "SSH account must have root privileges\n"},
      {"STUB_KERNEL=Darwin", true, 11, "A Linux server is required\n"},
      {"STUB_UID=0", false, 12, "A systemd Linux server is required\n"},
      {"SANDBOX_SYSTEMD=0", true, 13, "systemd is not running\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.knob) + (row.withSystemctl ? "" : " without systemctl"));
    ScriptSandbox box;
    if (!row.withSystemctl) box.removeStub(QStringLiteral("systemctl"));
    const auto result = box.run(DeploymentCommands::preflight(), {}, {QString::fromLatin1(row.knob)});
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.output, row.output);
  }
}

// Rows that offer two managers show the order of preference: with apt-get and dnf present the log
// must hold apt-get calls only, and with dnf and yum only dnf. apt-get is the one that needs a
// package list update before the install. With no manager at all the script ends with 20 and the
// log stays empty.
TEST_F(DeploymentScriptsSandbox, DependenciesUseTheFirstPackageManagerFound) {
  const char* const install = "install -y bash curl ca-certificates unzip openssl\n";
  const struct {
    QStringList managers;
    int exitCode;
    QString log;
  } cases[] = {
      {{QStringLiteral("apt-get"), QStringLiteral("dnf")},
       0,
       QStringLiteral("apt-get update -y\napt-get ") + QLatin1String(install)},
      {{QStringLiteral("dnf"), QStringLiteral("yum")}, 0, QStringLiteral("dnf ") + QLatin1String(install)},
      {{QStringLiteral("yum")}, 0, QStringLiteral("yum ") + QLatin1String(install)},
      {{}, 20, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.managers.join(QLatin1Char(' ')).toStdString());
    ScriptSandbox box;
    for (const QString& manager : row.managers)
      box.stub(manager, "#!/bin/sh\necho \"${0##*/} $*\" >>\"$STUB_LOG\"\n");
    const auto result = box.run(DeploymentCommands::dependencies());
    EXPECT_EQ(result.exitCode, row.exitCode) << result.output.toStdString();
    EXPECT_EQ(box.log(), row.log);
    if (row.exitCode == 20) {
      EXPECT_EQ(result.output, "Supported package managers: apt-get, dnf, yum\n");
    }
  }
}

// Answers every HTTP request on 127.0.0.1 with one body.
TEST_F(DeploymentScriptsSandbox, InstallerRunsOnlyWithTheConfiguredDigest) {
  const QByteArray installer =
      "#!/bin/bash\n"
      "[ \"$1\" = install ] || exit 9\n"
      "printf '#!/bin/sh\\necho installed\\n' >/usr/local/bin/xray\n";
  LocalHttpServer server(installer);
  // The program asks for an https address; the script itself fetches whatever
  // address it is given, here the test's plain local server.
  const auto command = [&](const QString& digest) {
    const QString https = DeploymentCommands::install(QStringLiteral("https://example.invalid/i.sh"), digest);
    // Keeps everything from the first line break on and puts a new assignment in front, so only
    // the first line of the command changes. This relies on install() placing the address
    // assignment alone on that line; the digest comes later and is left as generated. The address
    // is shell-quoted because it is pasted into script text.
    return QStringLiteral("ZELK_INSTALLER_URL=") + deploymentShellQuote(server.url()) +
           https.mid(https.indexOf(QLatin1Char('\n')));
  };
  {
    ScriptSandbox box;
    // The digest has the right length but does not belong to the served installer, so the download
    // succeeds and the comparison is what fails.
    const auto result = box.run(command(QString(64, QLatin1Char('0'))));
    EXPECT_EQ(result.exitCode, 21);
    EXPECT_EQ(result.output, "Xray installer checksum mismatch\n");
    EXPECT_FALSE(QFile::exists(box.path(QStringLiteral("local-bin/xray"))));
  }
  {
    ScriptSandbox box;
    const auto result = box.run(command(digestOf(installer)));
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_EQ(result.output, "Xray 26.3.27 (stub)\n");
    // In the sandbox, what a script writes to /usr/local/bin shows up under local-bin. The exact
    // content proves that the downloaded installer itself ran.
    EXPECT_EQ(fileBytes(box.path(QStringLiteral("local-bin/xray"))), "#!/bin/sh\necho installed\n");
  }
}

// Having firewalld installed is not enough, it must also report that it runs. The second row has
// the command but a failing --state, so the script must turn to ufw. With neither tool present the
// script still succeeds and changes nothing.
TEST_F(DeploymentScriptsSandbox, FirewallOpensThePortWithTheActiveBackend) {
  // The --state query answers with the knob's exit code and returns before the logging line, so
  // the expected logs list only the calls that open ports.
  const char* const firewalld =
      "#!/bin/sh\n"
      "if [ \"$1\" = --state ]; then exit \"${STUB_FIREWALLD:-0}\"; fi\n"
      "echo \"firewall-cmd $*\" >>\"$STUB_LOG\"\n";
  const char* const ufw = "#!/bin/sh\necho \"ufw $*\" >>\"$STUB_LOG\"\n";
  const struct {
    bool withFirewalld;
    const char* firewalldState;
    bool withUfw;
    const char* log;
  } cases[] = {
      {true, "STUB_FIREWALLD=0", true,
       "firewall-cmd --permanent --add-port=8443/tcp\nfirewall-cmd --add-port=8443/tcp\n"
       "firewall-cmd --permanent --add-port=8443/udp\nfirewall-cmd --add-port=8443/udp\n"},
      {true, "STUB_FIREWALLD=252", true, "ufw allow 8443/tcp\nufw allow 8443/udp\n"},
      {false, "STUB_FIREWALLD=0", true, "ufw allow 8443/tcp\nufw allow 8443/udp\n"},
      {false, "STUB_FIREWALLD=0", false, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.withFirewalld ? row.firewalldState : "no firewalld") +
                 (row.withUfw ? " ufw" : ""));
    ScriptSandbox box;
    if (row.withFirewalld) box.stub(QStringLiteral("firewall-cmd"), firewalld);
    if (row.withUfw) box.stub(QStringLiteral("ufw"), ufw);
    // Asks for TCP and UDP on the same port. For firewalld this gives four calls, since each
    // protocol is opened both permanently, to survive a reload, and in the running rules, to work
    // at once.
    const auto result = box.run(DeploymentCommands::firewall(8443, true, true), {},
                                {QString::fromLatin1(row.firewalldState)});
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_EQ(box.log(), QString::fromLatin1(row.log));
  }
}

// What the TLS script published: the certificate behind "current" (a link
// written with the server's paths), the mode file.
class TlsSandbox : public ScriptSandbox {
 public:
  // Returns the link's text as the script wrote it, or an empty string when there is no link.
  // symLinkTarget() only decides whether a link exists, because Qt would return a resolved path,
  // while the tests need the raw one. Each publication gets a new target, so comparing two results
  // tells whether anything was published in between.
  QString currentTarget() const {
    return QFileInfo(etc(QStringLiteral("xray/zelk-tls/current"))).symLinkTarget().isEmpty()
               ? QString()
               : QString::fromLocal8Bit(readLink(etc(QStringLiteral("xray/zelk-tls/current"))));
  }
  // The link points to a path that is valid only inside the sandbox's mounts. Replacing the
  // /usr/local/etc/ prefix with the sandbox's own directory makes the same file readable from the
  // test process.
  QByteArray current(const QString& file) const {
    QString target = currentTarget();
    target.replace(QStringLiteral("/usr/local/etc/"), etc(QString()));
    return fileBytes(target + QLatin1Char('/') + file);
  }
  QByteArray mode() const { return fileBytes(etc(QStringLiteral("xray/zelk-tls/mode"))); }

 private:
  static QByteArray readLink(const QString& path) {
    char buffer[4096];
    // readlink() does not end the text with a NUL, so the array is built from the returned length.
    // A negative result, as for a path that is no link, becomes an empty array.
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return size > 0 ? QByteArray(buffer, int(size)) : QByteArray();
  }
};

// The digest covers the certificate in its binary form, so line breaks or other layout in the PEM
// text do not affect it. The result has the same form as the value after ZELK_TLS_SHA256= in the
// script's output.
QString fingerprintOf(const QString& pem) {
  QSslCertificate certificate(pem.toUtf8());
  return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

// The fingerprint is cleared so that a test starts without a pinned certificate. A test about
// pinning has to set tlsFingerprint itself afterwards.
DeploymentServer tlsServer(const char* mode, const QString& name = {}) {
  DeploymentServer server = readyServer();
  server.tlsMode = QString::fromLatin1(mode);
  server.tlsName = name;
  server.tlsFingerprint.clear();
  return server;
}

// Follows a self-signed certificate through creation, reuse with its pin, a second name and three
// refusals. All steps share one sandbox because reuse and refusal depend on what earlier runs
// saved there.
TEST_F(DeploymentScriptsSandbox, SelfSignedCertificateIsMadeOnceAndPinned) {
  TlsSandbox box;
  DeploymentServer server = tlsServer("selfsigned");
  auto result = box.run(DeploymentCommands::certificates(server));
  ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
  const QString first = QString::fromUtf8(box.current(QStringLiteral("cert.pem")));
  const QString pin = fingerprintOf(first);
  // The script reports the fingerprint of what it published, and the test computes it again from
  // the published file. The next run passes this value back as the pin.
  EXPECT_EQ(result.output, QStringLiteral("ZELK_TLS_SHA256=") + pin + QLatin1Char('\n'));
  EXPECT_EQ(box.mode(), "selfsigned\n");
  const QList<QSslCertificate> parsed = QSslCertificate::fromData(first.toUtf8());
  ASSERT_EQ(parsed.size(), 1);
  // The server has no TLS name here, so the certificate must be made for its IP address and carry
  // an address entry in place of a DNS name.
  EXPECT_EQ(parsed[0].subjectAlternativeNames().values(QSsl::IpAddressEntry),
            QStringList{QStringLiteral("203.0.113.7")});
  struct stat status {};
  const QString key = box.currentTarget().replace(QStringLiteral("/usr/local/etc/"), box.etc(QString())) +
                      QStringLiteral("/key.pem");
  ASSERT_EQ(::stat(QFile::encodeName(key).constData(), &status), 0);
  // The group may read the key and other users may not. The path is translated in the same way as
  // in TlsSandbox::current(), since stat() runs outside the sandbox's mounts.
  EXPECT_EQ(status.st_mode & 0777, 0640u);

  // The saved certificate is used again and published in a new generation.
  const QString firstGeneration = box.currentTarget();
  server.tlsFingerprint = pin;
  result = box.run(DeploymentCommands::certificates(server));
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(result.output, QStringLiteral("ZELK_TLS_SHA256=") + pin + QLatin1Char('\n'));
  // The link moves to another directory although the certificate inside is byte for byte the same.
  // A changed target therefore says that a publication took place, not that the certificate is
  // new.
  EXPECT_NE(box.currentTarget(), firstGeneration);
  EXPECT_EQ(QString::fromUtf8(box.current(QStringLiteral("cert.pem"))), first);

  // A name that only looks like an address is a DNS name.
  result = box.run(DeploymentCommands::certificates(tlsServer("selfsigned", QStringLiteral("1.2.3"))));
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  const QList<QSslCertificate> dns = QSslCertificate::fromData(box.current(QStringLiteral("cert.pem")));
  ASSERT_EQ(dns.size(), 1);
  EXPECT_EQ(dns[0].subjectAlternativeNames().values(QSsl::DnsEntry), QStringList{QStringLiteral("1.2.3")});
  EXPECT_TRUE(dns[0].subjectAlternativeNames().values(QSsl::IpAddressEntry).isEmpty());

  // Refusals leave the published certificate alone.
  const QString published = box.currentTarget();
  const QString incompleteName = QStringLiteral("192.0.2.1");
  // Saved certificates are kept in a folder named after the SHA-256 of the name they were made
  // for. Creating that folder without any files imitates a creation that was interrupted halfway.
  ASSERT_TRUE(QDir().mkpath(
      box.etc(QStringLiteral("xray/zelk-tls/selfsigned-") +
              QString::fromLatin1(
                  QCryptographicHash::hash(incompleteName.toUtf8(), QCryptographicHash::Sha256).toHex()))));
  const struct {
    const char* what;
    QString name;
    QString pin;
    const char* message;
  } refusals[] = {
      {"pin changed", QString(), QString(64, QLatin1Char('b')),
       "Self-signed certificate fingerprint changed; restore the original certificate"},
      {"missing with a pin", QStringLiteral("198.51.100.1"), pin,
       "Saved self-signed certificate is missing; restore it from the server backup to keep existing links "
       "valid"},
      {"incomplete folder", incompleteName, QString(),
       "Incomplete self-signed certificate directory; restore or remove it before retrying"},
  };
  // The rows differ in what is saved and what is pinned. The first finds a saved certificate that
  // does not match the pin; the second has a pin but nothing saved under that name; the third has
  // no pin but finds an empty folder. Making a new certificate in any of them would break links
  // that carry the old fingerprint, or hide a damaged folder.
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.what);
    DeploymentServer refused = tlsServer("selfsigned", row.name);
    refused.tlsFingerprint = row.pin;
    result = box.run(DeploymentCommands::certificates(refused));
    EXPECT_EQ(result.exitCode, 31);
    EXPECT_EQ(result.output, QString::fromLatin1(row.message) + QLatin1Char('\n'));
    EXPECT_EQ(box.currentTarget(), published);
  }
}

// Covers certificates that already lie on the server and ones sent along with the command. "host"
// and "other" cover the same name with different keys, so they can be told apart after a swap and
// also serve as a mismatched pair. "old" has a validity period that ended in the past.
TEST_F(DeploymentScriptsSandbox, ExistingAndUploadedCertificatesAreChecked) {
  Pki pki;
  pki.selfSigned(QStringLiteral("host"), QStringLiteral("DNS:srv.example.com"));
  pki.selfSigned(QStringLiteral("other"), QStringLiteral("DNS:srv.example.com"));
  pki.selfSigned(QStringLiteral("root"), QStringLiteral("DNS:root.example"));
  pki.issued(QStringLiteral("old"), QStringLiteral("root"), QStringLiteral("DNS:srv.example.com"), false,
             QStringLiteral("20200101000000Z"), QStringLiteral("20200201000000Z"));
  // Builds the command for a certificate and key named by path on the server. The paths point into
  // the test's Pki directory, which the sandboxed script can read.
  const auto existing = [&](const QString& cert, const QString& key, const QString& name) {
    DeploymentServer server = tlsServer("existing", name);
    server.tlsCert = pki.path(cert);
    server.tlsKey = pki.path(key);
    return DeploymentCommands::certificates(server);
  };
  const QString host = QStringLiteral("srv.example.com");
  const struct {
    const char* what;
    QString command;
    const char* message;
  } refusals[] = {
      {"wrong host",
       existing(QStringLiteral("host.crt"), QStringLiteral("host.key"), QStringLiteral("b.example")),
       "Certificate does not cover the TLS hostname"},
      {"wrong address",
       existing(QStringLiteral("host.crt"), QStringLiteral("host.key"), QStringLiteral("192.0.2.9")),
       "Certificate does not cover the server IP"},
      {"expired", existing(QStringLiteral("old.crt"), QStringLiteral("old.key"), host),
       "TLS certificate expired or invalid"},
      {"no such file", existing(QStringLiteral("none.crt"), QStringLiteral("host.key"), host),
       "TLS certificate expired or invalid"},
      {"key of another certificate", existing(QStringLiteral("host.crt"), QStringLiteral("other.key"), host),
       "TLS certificate and key do not match"},
  };
  TlsSandbox box;
  // The refusals run before anything has been published in this sandbox, so the missing mode file
  // shows that no check came too late. After a success the file would exist and the assertion
  // would say nothing.
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.what);
    const auto result = box.run(row.command);
    EXPECT_EQ(result.exitCode, 31);
    EXPECT_EQ(result.output, QString::fromLatin1(row.message) + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(box.etc(QStringLiteral("xray/zelk-tls/mode"))));
  }

  auto result = box.run(existing(QStringLiteral("host.crt"), QStringLiteral("host.key"), host));
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(result.output,
            QStringLiteral("ZELK_TLS_SHA256=") + fingerprintOf(pki.read(QStringLiteral("host.crt"))) + '\n');
  EXPECT_EQ(box.current(QStringLiteral("cert.pem")), pki.read(QStringLiteral("host.crt")).toUtf8());
  EXPECT_EQ(box.mode(), "existing\n");

  // An upload arrives as two base64 lines on standard input; the swap
  // publishes it in place of the previous certificate.
  DeploymentServer upload = tlsServer("existing", host);
  upload.tlsSource = QStringLiteral("local");
  upload.tlsCertPem = pki.read(QStringLiteral("other.crt"));
  upload.tlsKeyPem = pki.read(QStringLiteral("other.key"));
  // The command is built once and serves every row below, because the certificate and key are not
  // part of it: with empty input the script reports that the certificate is missing.
  const QString command = DeploymentCommands::certificates(upload);
  const QByteArray input = DeploymentCommands::certificateInput(upload).value().toUtf8();
  // The line break is kept by the + 1, so certLine is a complete first line and
  // input.mid(certLine.size()) is exactly the key line. The rows put broken inputs together from
  // these two pieces.
  const QByteArray certLine = input.left(input.indexOf('\n') + 1);
  const struct {
    const char* what;
    QByteArray input;
    const char* message;
  } uploadRefusals[] = {
      {"nothing", "", "Missing uploaded TLS certificate"},
      {"no key", certLine, "Missing uploaded TLS private key"},
      {"bad certificate text", "*notbase64*\n" + input.mid(certLine.size()), "Invalid certificate upload"},
      {"bad key text", certLine + "*notbase64*\n", "Invalid private key upload"},
      {"swapped", input.mid(certLine.size()) + certLine, "TLS certificate expired or invalid"},
  };
  // Each input fails at a different stage: no line, one line, text that is not base64 in either
  // place, and valid base64 in the wrong order. The swapped case decodes without trouble and is
  // caught only when the key is examined as a certificate. The "host" certificate has to stay
  // published throughout.
  for (const auto& row : uploadRefusals) {
    SCOPED_TRACE(row.what);
    result = box.run(command, row.input);
    EXPECT_EQ(result.exitCode, 31);
    EXPECT_EQ(result.output, QString::fromLatin1(row.message) + QLatin1Char('\n'));
    EXPECT_EQ(box.current(QStringLiteral("cert.pem")), pki.read(QStringLiteral("host.crt")).toUtf8());
  }
  result = box.run(command, input);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(box.current(QStringLiteral("cert.pem")), upload.tlsCertPem.toUtf8());
  EXPECT_EQ(box.current(QStringLiteral("key.pem")), upload.tlsKeyPem.toUtf8());
  EXPECT_EQ(box.mode(), "existing\n");
}

// certbot: records its arguments (one base64 line each) and issues the
// certificate the test put at $STUB_CERT / $STUB_KEY.
const char kCertbotStub[] =
    "#!/bin/sh\n"
    "for argument; do printf '%s' \"$argument\" | base64 -w 0; echo; done >\"$SANDBOX/certbot.args\"\n"
    "live=/usr/local/etc/zelk-acme/config/live/zelk\n"
    "mkdir -p \"$live\"\n"
    "cp \"$STUB_CERT\" \"$live/fullchain.pem\"\n"
    "cp \"$STUB_KEY\" \"$live/privkey.pem\"\n";

// Decodes the recorded lines back into the argument list. Skipping empty lines removes the piece
// after the last line break, but it also means that an empty argument would not show up. A single
// "<not run>" entry stands for certbot never having been called.
QStringList certbotArguments(const ScriptSandbox& box) {
  QStringList arguments;
  QFile file(box.path(QStringLiteral("certbot.args")));
  if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<not run>")};
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.isEmpty()) arguments << QString::fromUtf8(QByteArray::fromBase64(line));
  return arguments;
}

// The full command line in its exact order, since the lists are compared element by element.
// Values supplied by the user are joined to their option with "=", so one that starts with a dash
// cannot be taken for an option: the name "-rf" arrives as "--domains=-rf".
QStringList acmeArguments(const QString& name, const QString& email, const QString& directory) {
  const QString root = QStringLiteral("/usr/local/etc/zelk-acme");
  return {QStringLiteral("certonly"),
          QStringLiteral("--non-interactive"),
          QStringLiteral("--agree-tos"),
          QStringLiteral("--email=") + email,
          QStringLiteral("--server=") + directory,
          QStringLiteral("--config-dir=") + root + QStringLiteral("/config"),
          QStringLiteral("--work-dir=") + root + QStringLiteral("/work"),
          QStringLiteral("--logs-dir=") + root + QStringLiteral("/logs"),
          QStringLiteral("--standalone"),
          QStringLiteral("--preferred-challenges"),
          QStringLiteral("http"),
          QStringLiteral("--cert-name"),
          QStringLiteral("zelk"),
          QStringLiteral("--domains=") + name,
          QStringLiteral("--keep-until-expiring")};
}

// Covers the whole life of an ACME certificate: a refused directory, the first issue, the
// installed renewal units, the hook's three outcomes and the switch to another mode. The steps use
// one sandbox and have to run in this order, because the hook works on the files the first issue
// left.
TEST_F(DeploymentScriptsSandbox, AcmeIssuesInstallsTheRenewalAndRollsBackABadRenewal) {
  Pki pki;
  pki.selfSigned(QStringLiteral("first"), QStringLiteral("DNS:srv.example.com"));
  pki.selfSigned(QStringLiteral("renewed"), QStringLiteral("DNS:srv.example.com"));
  TlsSandbox box;
  box.stub(QStringLiteral("certbot"), kCertbotStub);
  box.stub(QStringLiteral("firewall-cmd"), "#!/bin/sh\necho \"firewall-cmd $*\" >>\"$STUB_LOG\"\n");
  const QStringList knobs = {QStringLiteral("STUB_CERT=") + pki.path(QStringLiteral("first.crt")),
                             QStringLiteral("STUB_KEY=") + pki.path(QStringLiteral("first.key"))};
  DeploymentServer server = tlsServer("acme", QStringLiteral("srv.example.com"));
  server.tlsEmail = QStringLiteral("ops@example.com");

  auto result =
      box.run(DeploymentCommands::certificates(server, QStringLiteral("http://acme.example/dir")), {}, knobs);
  // A directory without https is turned down before certbot is started, so no argument file may
  // exist yet.
  EXPECT_EQ(result.exitCode, 31);
  EXPECT_EQ(result.output, "ACME directory is not configured\n");
  EXPECT_EQ(certbotArguments(box), QStringList{QStringLiteral("<not run>")});

  const QString directory = QStringLiteral("https://acme.example/dir");
  result = box.run(DeploymentCommands::certificates(server, directory), {}, knobs);
  ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(result.output,
            QStringLiteral("ZELK_TLS_SHA256=") + fingerprintOf(pki.read(QStringLiteral("first.crt"))) + '\n');
  EXPECT_EQ(certbotArguments(box), acmeArguments(server.tlsName, server.tlsEmail, directory));
  EXPECT_EQ(box.mode(), "acme\n");
  EXPECT_EQ(box.current(QStringLiteral("cert.pem")), pki.read(QStringLiteral("first.crt")).toUtf8());
  // The order is part of the check. Port 80 is opened first, because the HTTP challenge arrives
  // there, and systemd reloads its units before the new timer is enabled. This firewall-cmd logs
  // its --state query too, so that line is expected here.
  EXPECT_EQ(
      box.log(),
      "firewall-cmd --state\nfirewall-cmd --permanent --add-port=80/tcp\nfirewall-cmd --add-port=80/tcp\n"
      "systemctl show -p User --value xray\nsystemctl show -p Group --value xray\n"
      "systemctl daemon-reload\nsystemctl enable --now zelk-acme-renew.timer\n");
  const QString hook = box.etc(QStringLiteral("zelk-acme/deploy.sh"));
  EXPECT_EQ(fileBytes(hook), DeploymentCommands::script(QStringLiteral("renew_hook.sh")).toUtf8());
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(hook).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const QByteArray service = fileBytes(box.path(QStringLiteral("systemd/zelk-acme-renew.service")));
  // systemd runs several ExecStart lines one after another and stops at the first failure, so the
  // hook follows only a successful certbot renew. The three directories must equal those of the
  // first issue, or certbot would not find the lineage.
  EXPECT_TRUE(service.contains(
      "\nExecStart=/usr/bin/env certbot renew --non-interactive --config-dir=/usr/local/etc/zelk-acme/config "
      "--work-dir=/usr/local/etc/zelk-acme/work --logs-dir=/usr/local/etc/zelk-acme/logs\n"
      "ExecStart=/usr/local/etc/zelk-acme/deploy.sh\n"))
      << service.toStdString();
  const QByteArray timer = fileBytes(box.path(QStringLiteral("systemd/zelk-acme-renew.timer")));
  EXPECT_TRUE(timer.contains("\nOnCalendar=*-*-* 00,12:00:00\n")) << timer.toStdString();
  EXPECT_TRUE(timer.contains("\nWantedBy=timers.target\n")) << timer.toStdString();

  // The renewal hook: nothing to do while the lineage is what is published;
  // a renewal Xray does not come up with is rolled back; a good one stays.
  const QString live = box.etc(QStringLiteral("zelk-acme/config/live/zelk/"));
  const QString hookCommand = QStringLiteral("/usr/local/etc/zelk-acme/deploy.sh");
  // Clears the calls made while issuing, so that the restart checks below count only what the hook
  // does.
  QFile::remove(box.path(QStringLiteral("calls.log")));
  result = box.run(hookCommand);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_FALSE(box.log().contains(QStringLiteral("restart")));

  const QString firstGeneration = box.currentTarget();
  // QFile::copy() does not replace an existing file, so both old files have to go first. Together
  // the four steps imitate a finished certbot renewal.
  ASSERT_TRUE(QFile::remove(live + QStringLiteral("fullchain.pem")));
  ASSERT_TRUE(QFile::remove(live + QStringLiteral("privkey.pem")));
  ASSERT_TRUE(QFile::copy(pki.path(QStringLiteral("renewed.crt")), live + QStringLiteral("fullchain.pem")));
  ASSERT_TRUE(QFile::copy(pki.path(QStringLiteral("renewed.key")), live + QStringLiteral("privkey.pem")));
  result = box.run(hookCommand, {}, {QStringLiteral("STUB_ACTIVE=0")});
  EXPECT_EQ(result.exitCode, 32);
  EXPECT_EQ(result.output, "Certificate renewal deployment failed; previous certificate restored\n");
  EXPECT_EQ(box.currentTarget(), firstGeneration);
  // One restart tries the renewed certificate and a second brings the service back with the
  // previous one. The first hook run added none, so the total is exactly two.
  EXPECT_EQ(box.log().count(QStringLiteral("systemctl restart xray")), 2);

  // The renewed files are still in the live directory after the rollback, so the same hook picks
  // them up again. With the service coming up this time, the new certificate stays published.
  result = box.run(hookCommand);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(box.current(QStringLiteral("cert.pem")), pki.read(QStringLiteral("renewed.crt")).toUtf8());

  // Leaving ACME stops the renewal timer.
  result = box.run(DeploymentCommands::certificates(tlsServer("selfsigned")));
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_TRUE(box.log().endsWith(QStringLiteral("systemctl disable --now zelk-acme-renew.timer\n")));
}

// Puts text with a meaning to the shell into the name, the e-mail and the directory address at
// once. If any were evaluated, a touch would create the file "ran"; if any were split or expanded,
// the recorded arguments would differ from acmeArguments().
TEST_F(DeploymentScriptsSandbox, ValuesReachTheScriptsUnchanged) {
  const char* const values[] = {
      "it's",
      "$(touch \"$SANDBOX/ran\")",
      "`touch \"$SANDBOX/ran\"`",
      "a\nb; touch \"$SANDBOX/ran\"",
      "-rf",
      "\"; touch \"$SANDBOX/ran\"; \"",
      "--email=x y",
      "${HOME}*",
  };
  Pki pki;
  pki.selfSigned(QStringLiteral("host"), QStringLiteral("DNS:srv.example.com"));
  const QStringList knobs = {QStringLiteral("STUB_CERT=") + pki.path(QStringLiteral("host.crt")),
                             QStringLiteral("STUB_KEY=") + pki.path(QStringLiteral("host.key"))};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    ScriptSandbox box;
    box.stub(QStringLiteral("certbot"), kCertbotStub);
    DeploymentServer server = tlsServer("acme", QString::fromUtf8(value));
    server.tlsEmail = QString::fromUtf8(value);
    const QString directory = QStringLiteral("https://acme.example/") + QString::fromUtf8(value);
    const auto result = box.run(DeploymentCommands::certificates(server, directory), {}, knobs);
    // The issued certificate covers a fixed host name and none of these values, so every run ends
    // with this refusal. It comes after certbot has been called, which is why the arguments are on
    // record even though the script fails.
    EXPECT_EQ(result.exitCode, 31);
    EXPECT_EQ(result.output, "Certificate does not cover the TLS hostname\n");
    EXPECT_EQ(certbotArguments(box), acmeArguments(server.tlsName, server.tlsEmail, directory));
    EXPECT_FALSE(QFile::exists(box.path(QStringLiteral("ran"))));
  }
}

// A process that ended but was not reaped yet counts as gone.
bool processRuns(qint64 pid) {
  const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
  const qsizetype end = stat.lastIndexOf(')');
  return pid > 0 && end > 0 && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Sends `bytes` to the port on 127.0.0.1 and collects the answer until the
// peer closes or `until` arrives; "refused" when nothing listens.
QByteArray exchangeWith(quint16 port, const QByteArray& bytes, const QByteArray& until) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  // The socket connects asynchronously, so the wait ends when it has left both transitional
  // states, whatever the outcome. A failed connection and a wait that ran out both count as
  // refused.
  if (!test::waitUntil([&] {
        return socket.state() != QAbstractSocket::ConnectingState &&
               socket.state() != QAbstractSocket::HostLookupState;
      }) ||
      socket.state() != QAbstractSocket::ConnectedState)
    return "refused";
  socket.write(bytes);
  QByteArray answer;
  // The condition itself collects the data, because the answer may come in several pieces and the
  // marker may be split between them. The last readAll() picks up bytes that arrived together with
  // the close.
  test::waitUntil([&] {
    answer += socket.readAll();
    return answer.contains(until) || socket.state() != QAbstractSocket::ConnectedState;
  });
  return answer + socket.readAll();
}

// Sends the whole client side of a SOCKS5 exchange in one write: greeting, account and connect
// request. User and password each follow a length of one byte, so neither may be longer than 255
// bytes. The port goes high byte first: 8080 becomes 1f 90 in hex. Explicit array lengths are
// needed because some pieces contain zero bytes, at which a plain C string would end.
QByteArray socksGreeting(const QString& user, const QString& password, quint16 targetPort) {
  const QByteArray name = user.toUtf8();
  const QByteArray secret = password.toUtf8();
  return QByteArray("\x05\x01\x02\x01", 4) + char(name.size()) + name + char(secret.size()) + secret +
         QByteArray("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(targetPort >> 8) + char(targetPort & 0xff);
}

// The sandbox's systemctl runs the applied document's socks and http
// listeners with their accounts in our core program: traffic passes with the
// link's credentials only, the service's log names each connection, a new
// document restarts it without the deleted listener, and the sandbox's end
// ends it.
TEST_F(DeploymentScriptsSandbox, SystemctlRunsTheAppliedSocksAndHttpListeners) {
  QTcpServer target;
  ASSERT_TRUE(target.listen(QHostAddress::LocalHost));
  // The target speaks first and then closes, so a client sees the greeting as soon as a tunnel is
  // open, without sending any payload. The handler runs in this thread and only while the waits in
  // exchangeWith() process events.
  QObject::connect(&target, &QTcpServer::newConnection, &target, [&target] {
    while (QTcpSocket* socket = target.nextPendingConnection()) {
      socket->write("hello from the target");
      socket->disconnectFromHost();
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  DeploymentServer server = readyServer();
  const DeploymentLink socks =
      makeLink(DeploymentProtocol::socks5, QStringLiteral("5ca1ab1e-0000-4000-8000-000000000001"),
               int(test::freePort()));
  const DeploymentLink http =
      makeLink(DeploymentProtocol::http, QStringLiteral("5ca1ab1e-0000-4000-8000-000000000002"),
               int(test::freePort()));
  server.links = {socks, http};
  const QByteArray first = QByteArray::fromStdString(buildDeploymentConfig(server));
  // Declared outside the inner block so that the process can still be looked up after the sandbox
  // has been destroyed.
  qint64 pid = 0;
  {
    ScriptSandbox box;
    // Has to come before the first apply, since from here on the sandbox's systemctl starts a real
    // process in place of merely recording the call.
    box.serveXray(QStringLiteral(ZELK_XRAY_STAND_IN), QStringLiteral(ZELK_TEST_CORE));
    auto result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), first);
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString() << box.xrayLog().toStdString();
    pid = box.xrayProcessId();
    EXPECT_TRUE(processRuns(pid));
    EXPECT_EQ(box.run(QStringLiteral("systemctl is-active --quiet xray")).exitCode, 0);

    // In both protocols the link's username is the account and its uuid the password. HTTP Basic
    // sends them joined by a colon and base64-encoded.
    const QByteArray basic = "Proxy-Authorization: Basic " +
                             (http.username + QLatin1Char(':') + http.uuid).toUtf8().toBase64() + "\r\n";
    const QByteArray connect =
        "CONNECT 127.0.0.1:" + QByteArray::number(target.serverPort()) + " HTTP/1.1\r\n";
    const struct {
      const char* name;
      quint16 port;
      QByteArray send;
      QByteArray answerStart;
    } rows[] = {
        {"socks with the link's account", quint16(socks.port),
         socksGreeting(socks.username, socks.uuid, target.serverPort()),
         QByteArray("\x05\x02\x01\x00\x05\x00", 6)},
        {"socks with another password", quint16(socks.port),
         socksGreeting(socks.username, http.uuid, target.serverPort()), QByteArray("\x05\x02\x01\x01", 4)},
        {"http with the link's account", quint16(http.port), connect + basic + "\r\n", "HTTP/1.1 200"},
        {"http without an account", quint16(http.port), connect + "\r\n", "HTTP/1.1 407"},
    };
    // The wrong SOCKS password is the uuid of the HTTP link, a value that is valid on the other
    // listener. The row therefore also shows that accounts are not shared between listeners.
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const QByteArray answer = exchangeWith(row.port, row.send, "hello from the target");
      EXPECT_TRUE(answer.startsWith(row.answerStart)) << answer.toHex().toStdString();
      // Only an accepted connection may deliver the target's greeting. The expected result comes
      // from the row: the accepted SOCKS answer ends in a zero byte and the rejected one does not,
      // while for HTTP the status 200 decides.
      EXPECT_EQ(answer.endsWith("hello from the target"),
                row.answerStart.endsWith(QByteArray("\x00", 1)) || row.answerStart == "HTTP/1.1 200");
    }
    // Two of the four attempts are accepted and only those may be logged with the target. The
    // space after the port keeps a port such as 808 from matching 8080. The wait is needed because
    // the service writes its log on its own schedule.
    const QString destination = QStringLiteral(" --> 127.0.0.1:%1 ").arg(target.serverPort());
    EXPECT_TRUE(test::waitUntil([&] { return box.xrayLog().count(destination) == 2; }))
        << box.xrayLog().toStdString();

    // The socks link deleted: the service restarts without its listener.
    server.links = {http};
    result = box.run(DeploymentCommands::applyExpected(digestOf(first)),
                     QByteArray::fromStdString(buildDeploymentConfig(server)));
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString() << box.xrayLog().toStdString();
    // A changed document must lead to a new process, so the old id has to be gone before the new
    // one is read. Checking the id alone would not show that the old listener was shut down.
    EXPECT_FALSE(processRuns(pid));
    pid = box.xrayProcessId();
    EXPECT_TRUE(processRuns(pid));
    EXPECT_EQ(exchangeWith(quint16(socks.port),
                           socksGreeting(socks.username, socks.uuid, target.serverPort()), "x"),
              "refused");

    // Stopped, it is inactive; started again, it serves once more.
    EXPECT_EQ(box.run(QStringLiteral("systemctl stop xray")).exitCode, 0);
    EXPECT_FALSE(processRuns(pid));
    // systemctl answers is-active with exit code 3 for a unit that is not running, and the
    // sandbox's version has to agree, since the scripts rely on that result.
    EXPECT_EQ(box.run(QStringLiteral("systemctl is-active --quiet xray")).exitCode, 3);
    EXPECT_EQ(box.run(QStringLiteral("systemctl start xray")).exitCode, 0);
    pid = box.xrayProcessId();
    EXPECT_TRUE(processRuns(pid));
    // No account, password or key of a link is in what the service printed.
    for (const QString& secret : {socks.uuid, http.uuid, server.privateKey})
      EXPECT_FALSE(box.xrayLog().contains(secret)) << secret.toStdString();
  }
  // The sandbox has been destroyed at this point, and its end must have stopped the last service
  // process. Otherwise each test run would leave a listener behind.
  EXPECT_FALSE(processRuns(pid)) << "the sandbox left its service running";
}

// A document the stand-in cannot read fails the start like a broken Xray
// would: the apply script puts the previous document back.
TEST_F(DeploymentScriptsSandbox, AnUnreadableDocumentFailsTheServiceStart) {
  ScriptSandbox box;
  box.serveXray(QStringLiteral(ZELK_XRAY_STAND_IN), QStringLiteral(ZELK_TEST_CORE));
  const auto result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")),
                              R"({"inbounds":[{"tag":"s","port":"1-2","protocol":"socks"}]})");
  EXPECT_EQ(result.exitCode, 30) << result.output.toStdString();
  EXPECT_EQ(box.xrayProcessId(), 0);
  EXPECT_FALSE(QFile::exists(box.etc(QStringLiteral("xray/config.json"))));
}

}  // namespace
}  // namespace zelk
