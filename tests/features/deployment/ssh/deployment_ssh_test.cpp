#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/base/error_text.h"
#include "core/base/fake_clock.h"
#include "features/deployment/ssh/deployment_ssh.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_sshd.h"

namespace zelk {
namespace {

using test::TestSshd;

// Only a failing case waits this long; a loaded machine can stretch a real
// server's key exchange and login to tens of seconds.
constexpr int kServerWaitMs = 150000;

const QString kNeedsPassphrase = QStringLiteral("This SSH key requires a passphrase");
const QString kInvalidKey =
    QStringLiteral("Invalid SSH private key, unsupported format, or incorrect passphrase");
const QString kUnsupportedKey = QStringLiteral("Unsupported SSH private key format");

struct GeneratedKey {
  QString privateKey;
  QString publicLine;
};

// ssh-keygen writes a key of the given type and format into `dir`.
GeneratedKey generateKey(const QString& dir, const QString& name, const QStringList& typeArguments,
                         const QString& passphrase) {
  const QString path = dir + QLatin1Char('/') + name;
  // ssh-keygen would ask before overwriting.
  QFile::remove(path);
  QFile::remove(path + QStringLiteral(".pub"));
  QStringList arguments{QStringLiteral("-q"), QStringLiteral("-N"), passphrase, QStringLiteral("-f"), path};
  arguments += typeArguments;
  TestSshd::runTool(QStringLiteral("ssh-keygen"), arguments);
  QFile privateFile(path);
  QFile publicFile(path + QStringLiteral(".pub"));
  privateFile.open(QIODevice::ReadOnly);
  publicFile.open(QIODevice::ReadOnly);
  return {QString::fromUtf8(privateFile.readAll()), QString::fromUtf8(publicFile.readAll()).trimmed()};
}

QString failureOf(QCoro::Task<std::shared_ptr<DeploymentSSH>> task) {
  try {
    test::await(std::move(task), kServerWaitMs);
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("(no failure)");
}

QString runFailure(DeploymentSSH& ssh, const QString& command, DeploymentRunOptions options = {}) {
  try {
    test::await(ssh.run(command, std::move(options)), kServerWaitMs);
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("(no failure)");
}

DeploymentServer serverFor(quint16 port) {
  DeploymentServer server = deploymenttest::readyServer();
  server.host = QStringLiteral("127.0.0.1");
  server.sshPort = port;
  server.fingerprint.clear();
  return server;
}

// The key formats the client reads, each with a right, an empty and a wrong passphrase.
TEST(DeploymentSSHKeyTest, ParsesEveryFormatAndRefusesBadPassphrases) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QStringList type;
  };
  const std::vector<Case> cases{
      {"ed25519", {QStringLiteral("-t"), QStringLiteral("ed25519")}},
      {"rsa_pem",
       {QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"),
        QStringLiteral("-m"), QStringLiteral("PEM")}},
      {"ec_pem",
       {QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-b"), QStringLiteral("256"),
        QStringLiteral("-m"), QStringLiteral("PEM")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeneratedKey plain = generateKey(dir.path(), QString::fromLatin1(c.name), c.type, QString());
    ASSERT_FALSE(plain.privateKey.isEmpty());
    if (QString::fromLatin1(c.name).endsWith(QStringLiteral("pem"))) {
      EXPECT_FALSE(plain.privateKey.startsWith(QStringLiteral("-----BEGIN OPENSSH")));
    }
    EXPECT_EQ(isEncryptedDeploymentKey(plain.privateKey), std::optional<bool>(false));
    EXPECT_EQ(parseDeploymentPrivateKey(plain.privateKey, QString()).size(), 1u);

    const GeneratedKey locked =
        generateKey(dir.path(), QString::fromLatin1(c.name) + QStringLiteral("_locked"), c.type,
                    QStringLiteral("pass phrase 1"));
    EXPECT_EQ(isEncryptedDeploymentKey(locked.privateKey), std::optional<bool>(true));
    EXPECT_EQ(parseDeploymentPrivateKey(locked.privateKey, QStringLiteral("pass phrase 1")).size(), 1u);
    const auto failure = [&](const QString& key, const QString& passphrase) {
      try {
        parseDeploymentPrivateKey(key, passphrase);
      } catch (const DeploymentSSHError& error) {
        return error.message();
      }
      return QStringLiteral("(parsed)");
    };
    EXPECT_EQ(failure(locked.privateKey, QString()), kNeedsPassphrase);
    EXPECT_EQ(failure(locked.privateKey, QStringLiteral("wrong")), kInvalidKey);
    EXPECT_EQ(failure(plain.privateKey.left(plain.privateKey.size() / 2) +
                          plain.privateKey.mid(plain.privateKey.lastIndexOf(QStringLiteral("-----END"))),
                      QString()),
              kInvalidKey);
  }
}

TEST(DeploymentSSHKeyTest, UnknownTextIsAnUnsupportedFormat) {
  for (const QString& text :
       {QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"), QStringLiteral("\x01\x02binary"),
        QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n"
                       "-----END OPENSSH PRIVATE KEY-----"),
        QString(65537, QLatin1Char('A'))}) {
    try {
      parseDeploymentPrivateKey(text, QString());
      ADD_FAILURE() << "parsed " << text.left(40).toStdString();
    } catch (const DeploymentSSHError& error) {
      EXPECT_EQ(error.message(), kUnsupportedKey);
    }
  }
}

// Refused before any connection: the listener never sees one.
TEST(DeploymentSSHKeyTest, EncryptedKeyWithoutPassphraseOpensNothing) {
  QTemporaryDir dir;
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  DeploymentServer server = serverFor(listener.serverPort());
  server.authMethod = DeploymentAuthMethod::privateKey;
  server.sshPrivateKey =
      generateKey(dir.path(), QStringLiteral("k"), {QStringLiteral("-t"), QStringLiteral("ed25519")},
                  QStringLiteral("pass phrase"))
          .privateKey;
  ASSERT_TRUE(server.sshPrivateKey.contains(QStringLiteral("PRIVATE KEY")));
  EXPECT_EQ(failureOf(DeploymentSSH::connect(server)), kNeedsPassphrase);
  test::drainEvents();
  EXPECT_FALSE(listener.hasPendingConnections());
}

// A listener that accepts and never answers: the key exchange times out.
TEST(DeploymentSSHTest, SilentListenerGivesTheHandshakeTimeOut) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  QByteArray received;
  QTcpSocket* peer = nullptr;
  QObject::connect(&listener, &QTcpServer::newConnection, [&]() {
    peer = listener.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, [&]() { received += peer->readAll(); });
  });
  FakeClock clock;
  DeploymentConnectOptions options;
  options.clock = &clock;
  auto result = SharedResult<std::shared_ptr<DeploymentSSH>>::run(
      DeploymentSSH::connect(serverFor(listener.serverPort()), options));
  // The client's identification line shows that the key exchange has begun.
  ASSERT_TRUE(test::waitUntil([&]() { return received.startsWith("SSH-2.0-"); }, kServerWaitMs));
  clock.advance(Millis(24'999));
  test::drainEvents();
  EXPECT_FALSE(result.isDone());
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(result, kServerWaitMs));
  EXPECT_EQ(errorText(result.error()), QStringLiteral("Handshake timed out"));
}

class DeploymentSSHServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString reason = TestSshd::unavailableReason();
    if (!reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
  }

  // Starts the server for a key account and returns the record that logs in.
  DeploymentServer startWithKey(const QStringList& type = {QStringLiteral("-t"), QStringLiteral("ed25519")},
                                const QString& passphrase = QString()) {
    const GeneratedKey key = generateKey(m_keys.path(), QStringLiteral("user_key"), type, passphrase);
    TestSshd::Options options;
    options.authorizedKeys = {key.publicLine};
    EXPECT_TRUE(m_sshd.start(options)) << m_sshd.error().toStdString();
    DeploymentServer server = serverFor(m_sshd.port());
    server.authMethod = DeploymentAuthMethod::privateKey;
    server.sshPrivateKey = key.privateKey;
    server.sshKeyPassphrase = passphrase;
    return server;
  }

  // Without a clock of the case's own, a still clock: the client's real
  // handshake and run limits cannot fire because a loaded machine is slow.
  std::shared_ptr<DeploymentSSH> connect(const DeploymentServer& server,
                                         DeploymentConnectOptions options = {}) {
    if (options.clock == nullptr) options.clock = &m_stillClock;
    return test::await(DeploymentSSH::connect(server, options), kServerWaitMs);
  }

  DeploymentConnectOptions still() {
    DeploymentConnectOptions options;
    options.clock = &m_stillClock;
    return options;
  }

  FakeClock m_stillClock;
  QTemporaryDir m_keys;
  TestSshd m_sshd;
};

TEST_F(DeploymentSSHServerTest, LogsInWithEachKeyTypeAndReportsTheHostKey) {
  struct Case {
    const char* name;
    QStringList type;
    QString passphrase;
  };
  const std::vector<Case> cases{
      {"ed25519", {QStringLiteral("-t"), QStringLiteral("ed25519")}, QString()},
      {"rsa pem, encrypted",
       {QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"),
        QStringLiteral("-m"), QStringLiteral("PEM")},
       QStringLiteral("pass phrase")},
      {"ec pem",
       {QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-m"), QStringLiteral("PEM")},
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeploymentServer server = startWithKey(c.type, c.passphrase);
    const auto ssh = connect(server);
    EXPECT_EQ(ssh->fingerprint(), m_sshd.hostKeyFingerprint());
    EXPECT_TRUE(ssh->fingerprint().startsWith(QStringLiteral("SHA256:")));
    EXPECT_FALSE(ssh->fingerprint().contains(QLatin1Char('=')));
    EXPECT_EQ(test::await(ssh->run(QStringLiteral("echo \"  logged in as $(id -un)  \"")), kServerWaitMs),
              QStringLiteral("logged in as root"));
    ssh->close();
    m_sshd.stop();
  }
}

TEST_F(DeploymentSSHServerTest, WrongPassphraseIsRefusedBeforeConnecting) {
  DeploymentServer server =
      startWithKey({QStringLiteral("-t"), QStringLiteral("ed25519")}, QStringLiteral("right"));
  server.sshKeyPassphrase = QStringLiteral("wrong");
  EXPECT_EQ(failureOf(DeploymentSSH::connect(server)), kInvalidKey);
  EXPECT_FALSE(m_sshd.log().contains(QStringLiteral("Connection from")));
}

TEST_F(DeploymentSSHServerTest, ChangedHostKeyFailsBeforeAnyAuthenticationRequest) {
  DeploymentServer server = startWithKey();
  const auto first = connect(server);
  server.fingerprint = first->fingerprint();
  first->close();
  // The same key again is accepted.
  connect(server)->close();

  ASSERT_TRUE(m_sshd.changeHostKey()) << m_sshd.error().toStdString();
  ASSERT_NE(m_sshd.hostKeyFingerprint(), server.fingerprint);
  EXPECT_EQ(failureOf(DeploymentSSH::connect(server, still())), QStringLiteral("SSH host key changed"));
  ASSERT_TRUE(test::waitUntil([&]() { return m_sshd.log().contains(QStringLiteral("Connection closed by")); },
                              kServerWaitMs))
      << m_sshd.log().right(4000).toStdString();
  EXPECT_TRUE(m_sshd.log().contains(QStringLiteral("kex")));
  EXPECT_FALSE(m_sshd.log().contains(QStringLiteral("userauth-request")));
  // The failure carries both keys, for the user to compare.
  try {
    test::await(DeploymentSSH::connect(server, still()), kServerWaitMs);
    ADD_FAILURE() << "connected";
  } catch (const DeploymentHostKeyChangedError& error) {
    EXPECT_EQ(error.recorded, server.fingerprint);
    EXPECT_EQ(error.presented, m_sshd.hostKeyFingerprint());
  } catch (const std::exception& error) {
    ADD_FAILURE() << "another failure: " << error.what();
  }
}

TEST_F(DeploymentSSHServerTest, RunReportsOutputAndExitStatuses) {
  const auto ssh = connect(startWithKey());
  struct Case {
    const char* name;
    QString command;
    bool inspection;
    QString expected;  // the output, or the failure text
  };
  const std::vector<Case> cases{
      {"trimmed output", QStringLiteral("printf '\\n  out  \\n'; echo err >&2"), false,
       QStringLiteral("out")},
      {"exit 12", QStringLiteral("echo 'A systemd Linux server is required'; exit 12"), false,
       QStringLiteral("Remote command failed (12): A systemd Linux server is required")},
      {"exit with stderr", QStringLiteral("echo out; echo err >&2; exit 3"), false,
       QStringLiteral("Remote command failed (3): out\n\nerr")},
      {"inspection failure", QStringLiteral("echo secret config; exit 32"), true,
       QStringLiteral("Remote command failed (32): Unable to read remote deployment")},
      {"invalid utf-8", QStringLiteral("printf 'a\\377b\\300'"), false, QStringLiteral("a\uFFFDb\uFFFD")},
      {"cut-off character at the end", QStringLiteral("printf 'a\\342\\202'"), false,
       QStringLiteral("a\uFFFD")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRunOptions options;
    options.inspection = c.inspection;
    try {
      const QString got = test::await(ssh->run(c.command, options), kServerWaitMs);
      EXPECT_EQ(got, c.expected) << got.toStdString() << " " << got.size();
    } catch (const std::exception& error) {
      EXPECT_EQ(QString::fromUtf8(error.what()), c.expected);
    }
  }
  // Killed by a signal: no exit status.
  EXPECT_TRUE(runFailure(*ssh, QStringLiteral("kill -9 $$"))
                  .startsWith(QStringLiteral("Remote command failed (null)")));
}

TEST_F(DeploymentSSHServerTest, OutputIsBoundedAndDecodedAcrossReads) {
  const auto ssh = connect(startWithKey());
  const QString tail = test::await(
      ssh->run(QStringLiteral("head -c 100000 /dev/zero | tr '\\0' a; printf END")), kServerWaitMs);
  EXPECT_GE(tail.size(), 16384);
  EXPECT_LE(tail.size(), 32768);
  EXPECT_TRUE(tail.endsWith(QStringLiteral("aaaEND")));

  const QString stderrFailure =
      runFailure(*ssh, QStringLiteral("head -c 50000 /dev/zero | tr '\\0' e >&2; exit 1"));
  EXPECT_GE(stderrFailure.size(), 8192);
  EXPECT_LE(stderrFailure.size(), 16384 + 40);

  // Multi-byte characters straddle the client's read boundaries.
  DeploymentRunOptions whole;
  whole.inspection = true;
  const QString euros = test::await(
      ssh->run(QStringLiteral("head -c 16383 /dev/zero | tr '\\0' a; i=0; while [ $i -lt 20000 ]; do printf "
                              "'\\342\\202\\254'; i=$((i+1)); done"),
               whole),
      kServerWaitMs);
  EXPECT_EQ(euros, QString(16383, QLatin1Char('a')) + QString(20000, QChar(0x20AC)));
}

TEST_F(DeploymentSSHServerTest, InspectionKeepsFourMebibytesAndRefusesMore) {
  const auto ssh = connect(startWithKey());
  DeploymentRunOptions inspection;
  inspection.inspection = true;
  const QString kept = test::await(
      ssh->run(QStringLiteral("head -c 4194304 /dev/zero | tr '\\0' x"), inspection), kServerWaitMs);
  EXPECT_EQ(kept.size(), 4194304);
  EXPECT_EQ(runFailure(*ssh, QStringLiteral("head -c 4194305 /dev/zero | tr '\\0' x"), inspection),
            QStringLiteral("Remote deployment response exceeds the size limit"));
  // The connection still serves the next command.
  EXPECT_EQ(test::await(ssh->run(QStringLiteral("echo next")), kServerWaitMs), QStringLiteral("next"));
}

TEST_F(DeploymentSSHServerTest, StandardInputArrivesWhole) {
  const auto ssh = connect(startWithKey());
  QString input;
  for (int i = 0; input.size() < 1024 * 1024; ++i) input += QStringLiteral("line %1 ü\n").arg(i);
  DeploymentRunOptions options;
  options.input = input;
  options.inspection = true;
  EXPECT_EQ(test::await(ssh->run(QStringLiteral("cat"), options), kServerWaitMs), input.trimmed());
  options.inspection = false;
  EXPECT_EQ(
      test::await(ssh->run(QStringLiteral("sha256sum | cut -c1-64"), options), kServerWaitMs),
      QString::fromLatin1(QCryptographicHash::hash(input.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

TEST_F(DeploymentSSHServerTest, RunTimeOutClosesTheConnection) {
  FakeClock clock;
  DeploymentConnectOptions options;
  options.clock = &clock;
  const auto ssh = connect(startWithKey(), options);
  DeploymentRunOptions run;
  run.timeout = std::chrono::seconds(360);
  auto result = SharedResult<QString>::run(ssh->run(QStringLiteral("echo started; sleep 600"), run));
  test::drainEvents();
  clock.advance(Millis(359'999));
  test::drainEvents();
  EXPECT_FALSE(result.isDone());
  clock.advance(Millis(1));
  ASSERT_TRUE(test::settle(result, kServerWaitMs));
  try {
    std::rethrow_exception(result.error());
  } catch (const DeploymentTimeoutError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("Remote operation timed out"));
    EXPECT_EQ(error.duration, Millis(360'000));
  } catch (...) {
    ADD_FAILURE() << errorText(result.error()).toStdString();
  }
  EXPECT_TRUE(ssh->isClosed());
  EXPECT_EQ(runFailure(*ssh, QStringLiteral("echo again")), QStringLiteral("SSH connection closed"));
}

TEST_F(DeploymentSSHServerTest, ALostConnectionLeavesOtherDescriptorsAlone) {
  auto ssh = connect(startWithKey());
  // The server's side of the connection dies: the client meets a socket
  // error and closes its descriptor itself.
  EXPECT_NE(runFailure(*ssh, QStringLiteral("kill -9 $PPID")), QStringLiteral("(no failure)"));
  EXPECT_NE(runFailure(*ssh, QStringLiteral("echo again")), QStringLiteral("(no failure)"));
  // Files opened now take the lowest free numbers, the freed one among them.
  std::vector<int> files;
  for (int i = 0; i < 256; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ssh->close();
  ssh.reset();
  test::drainEvents();
  for (const int fd : files) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the connection";
    ::close(fd);
  }
}

TEST_F(DeploymentSSHServerTest, KeepAlivesGoOutWhileACommandRuns) {
  FakeClock clock;
  DeploymentConnectOptions options;
  options.clock = &clock;
  const auto ssh = connect(startWithKey(), options);
  const QString release = m_keys.filePath(QStringLiteral("release"));
  DeploymentRunOptions longRun;
  longRun.timeout = std::chrono::hours(24);
  // The command runs until the test lets it end by creating a file.
  auto result = SharedResult<QString>::run(
      ssh->run(QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done; echo done").arg(release), longRun));
  const auto keepAlives = [&]() { return m_sshd.log().count(QStringLiteral("rtype keepalive@openssh.com")); };
  clock.advance(Millis(9'999));
  test::drainEvents();
  EXPECT_EQ(keepAlives(), 0);
  clock.advance(Millis(1));
  // Handshakes and sshd's debug log crawl on a loaded machine: the waits are
  // generous, the fake clock alone decides when keep-alives are due.
  ASSERT_TRUE(test::waitUntil([&]() { return keepAlives() == 1; }, kServerWaitMs));
  // The answer arrives while the command's channel is read.
  ASSERT_TRUE(test::waitUntil([&]() { return m_sshd.log().contains(QStringLiteral("send packet: type 82")); },
                              kServerWaitMs));
  // The next tick sends again once the client has read that answer.
  ASSERT_TRUE(test::waitUntil(
      [&]() {
        if (keepAlives() >= 2) return true;
        clock.advance(Millis(10'000));
        return false;
      },
      kServerWaitMs));
  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(test::settle(result, kServerWaitMs));
  EXPECT_EQ(result.get(), QStringLiteral("done"));
}

TEST_F(DeploymentSSHServerTest, PasswordAndKeyboardInteractiveLogIns) {
  for (const auto login : {TestSshd::Login::password, TestSshd::Login::keyboardInteractive}) {
    SCOPED_TRACE(login == TestSshd::Login::password ? "password" : "keyboard-interactive");
    TestSshd::Options options;
    options.login = login;
    options.password = QStringLiteral("it's a \"pass\"");
    ASSERT_TRUE(m_sshd.start(options)) << m_sshd.error().toStdString();
    DeploymentServer server = serverFor(m_sshd.port());
    server.password = options.password;
    const auto ssh = connect(server);
    EXPECT_EQ(test::await(ssh->run(QStringLiteral("id -un")), kServerWaitMs), QStringLiteral("root"));
    ssh->close();

    server.password = QStringLiteral("wrong");
    EXPECT_NE(failureOf(DeploymentSSH::connect(server, still())), QStringLiteral("(no failure)"));
    m_sshd.stop();
  }
}

TEST_F(DeploymentSSHServerTest, KeyboardInteractiveAnswersEveryPromptWithThePassword) {
  TestSshd::Options options;
  options.login = TestSshd::Login::keyboardInteractive;
  options.keyboardPrompts = 2;
  ASSERT_TRUE(m_sshd.start(options)) << m_sshd.error().toStdString();
  DeploymentServer server = serverFor(m_sshd.port());
  server.password = options.password;
  const auto ssh = connect(server);
  EXPECT_EQ(test::await(ssh->run(QStringLiteral("id -un")), kServerWaitMs), QStringLiteral("root"));
  // Both answers came back, and both were the password.
  EXPECT_EQ(m_sshd.log().count(QStringLiteral("sshpam_respond entering, 1 responses")), 2)
      << m_sshd.log().toStdString();
  ssh->close();
}

TEST_F(DeploymentSSHServerTest, KeepAlivesGoOutOnAnIdleConnection) {
  FakeClock clock;
  DeploymentConnectOptions options;
  options.clock = &clock;
  const auto ssh = connect(startWithKey(), options);
  const auto keepAlives = [&]() { return m_sshd.log().count(QStringLiteral("rtype keepalive@openssh.com")); };
  clock.advance(Millis(9'999));
  test::drainEvents();
  EXPECT_EQ(keepAlives(), 0);
  // One request per tick at the most, and a new one once the last was
  // answered: the client reads the answer on a later tick (how soon the
  // answer arrives is up to the machine, so ticks repeat until it has).
  int ticks = 0;
  for (int sent = 1; sent <= 3; ++sent) {
    SCOPED_TRACE(sent);
    ASSERT_TRUE(test::waitUntil(
        [&]() {
          if (keepAlives() >= sent) return true;
          clock.advance(ticks == 0 ? Millis(1) : Millis(10'000));
          ++ticks;
          test::drainEvents();
          return false;
        },
        kServerWaitMs));
    EXPECT_LE(keepAlives(), ticks);
  }
  // The connection still works after its answers waited between ticks.
  EXPECT_EQ(test::await(ssh->run(QStringLiteral("echo alive")), kServerWaitMs), QStringLiteral("alive"));
}

// For the rest of the calling thread's life, its own mount namespace in which
// the account's home (from the password database, as the SSH library looks it
// up) and the system-wide client configuration are folders of the test. Other
// threads and processes keep the real ones.
class PrivateClientFiles {
 public:
  PrivateClientFiles(const QString& home, const QString& systemConfig) {
    const passwd* account = ::getpwuid(::geteuid());
    if (account == nullptr || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;
    m_home = QByteArray(account->pw_dir);
    if (::mount(QFile::encodeName(home).constData(), m_home.constData(), nullptr, MS_BIND, nullptr) != 0)
      return;
    m_mounted << m_home;
    if (QFile::exists(QString::fromLatin1(kSystemConfig))) {
      if (::mount(QFile::encodeName(systemConfig).constData(), kSystemConfig, nullptr, MS_BIND, nullptr) != 0)
        return;
      m_mounted << QByteArray(kSystemConfig);
    }
    m_entered = true;
  }
  ~PrivateClientFiles() {
    for (const QByteArray& target : m_mounted) ::umount2(target.constData(), MNT_DETACH);
  }
  bool entered() const { return m_entered; }
  QByteArray home() const { return m_home; }

  static constexpr char kSystemConfig[] = "/etc/ssh/ssh_config";

 private:
  QByteArray m_home;
  QList<QByteArray> m_mounted;
  bool m_entered = false;
};

TEST_F(DeploymentSSHServerTest, LocalClientConfigurationNeverRuns) {
  const DeploymentServer server = startWithKey();
  QTemporaryDir files;
  const QString marker = files.filePath(QStringLiteral("proxy-ran"));
  // Both files send every host through a command that leaves a mark, and
  // accept only a host key type the server does not have: read at all, they
  // would fail the connection.
  const QByteArray config = "Host *\n  ProxyCommand touch " + QFile::encodeName(marker) +
                            "\n  Port 1\n  HostKeyAlgorithms ssh-rsa\n";
  ASSERT_TRUE(QDir(files.path()).mkpath(QStringLiteral("home/.ssh")));
  for (const QString& name : {QStringLiteral("home/.ssh/config"), QStringLiteral("ssh_config")}) {
    QFile file(files.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(config);
  }
  const PrivateClientFiles mounted(files.filePath(QStringLiteral("home")),
                                   files.filePath(QStringLiteral("ssh_config")));
  if (!mounted.entered()) ZELK_SKIP_OR_FAIL_IN_CI("no private mount namespace for this thread");
  QFile seen(QString::fromLocal8Bit(mounted.home()) + QStringLiteral("/.ssh/config"));
  ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
  ASSERT_EQ(seen.readAll(), config);

  const auto ssh = connect(server);
  EXPECT_EQ(test::await(ssh->run(QStringLiteral("echo direct")), kServerWaitMs), QStringLiteral("direct"));
  EXPECT_FALSE(QFile::exists(marker));
}

}  // namespace
}  // namespace zelk
