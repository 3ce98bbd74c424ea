/*
 * Drives DeploymentService through its public operations against an in-memory remote, connection
 * and store, so a whole deployment runs without SSH or disk. The fixture's start() writes a server
 * list into FakeStore, builds the service with an opener that hands out FakeConnection objects,
 * and waits for load(). Commands then travel from the service through the connection to
 * FakeRemote, which names them, records them and answers from one configuration document guarded
 * by its SHA-256. Tests steer the result by setting the remote's failures, hold or state and the
 * store's failure threshold, usually after start(). They then compare three views that must agree:
 * the service's memory, the stored text and the recorded commands.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSignalSpy>

#include "core/base/error_text.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_keys.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/ssh/deployment_ssh.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using deploymenttest::makeLink;
using deploymenttest::readyServer;

const QString kHostKey = QStringLiteral("SHA256:q3Ps2y8ZTmq0p7cDUY0Xb9qR5m8aQ1cN3fL0tZ2kV4w");
const QString kInstallerDigest = QString(64, QLatin1Char('c'));

// A server that answers the scripts of the service from a document it keeps,
// records each command by name with its input, and fails where told to.
struct FakeRemote {
  // Apply replaces this text and inspection reports it, so it links the steps of one operation.
  // Installing leaves it empty: an inspection that follows an installation still says missing
  // until the first apply.
  std::optional<std::string> config;  // none: Xray not installed
  QString state = QStringLiteral("active");
  QString xrayVersion = QStringLiteral("Xray 26.3.27 (Xray, Penetrates Everything.)");
  QStringList commands;                // names in order
  QStringList inputs;                  // the standard input of each
  // Keyed by the names that nameOf() returns. An entry stays in force until the test clears it, so
  // a retry fails again unless failing.clear() comes first.
  std::map<QString, QString> failing;  // name -> output of a failed run
  std::optional<SharedResult<>> hold;  // preflight waits for it
  std::function<void()> beforeApply;   // a change made on the server meanwhile

  static QString digest(const std::string& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex());
  }

  // Fixed scripts are matched by equality with the text DeploymentCommands builds, while commands
  // that carry values are matched by a prefix or a fragment. A command that fits nothing becomes
  // "other" and still lands in the recorded list, so an unexpected step breaks the exact list
  // comparisons in the tests.
  QString nameOf(const QString& command) const {
    if (command == DeploymentCommands::preflight()) return QStringLiteral("preflight");
    if (command == DeploymentCommands::inspection()) return QStringLiteral("inspect");
    if (command == DeploymentCommands::dependencies()) return QStringLiteral("dependencies");
    if (command == DeploymentCommands::keys()) return QStringLiteral("keys");
    if (command == DeploymentCommands::xrayVersion()) return QStringLiteral("version");
    if (command.startsWith(QLatin1String("ZELK_EXPECTED_SHA256="))) return QStringLiteral("apply");
    if (command.contains(QLatin1String("--add-port=")) || command.contains(QLatin1String("ufw allow")))
      return QStringLiteral("firewall");
    if (command.contains(QLatin1String("ZELK_INSTALLER_URL"))) return QStringLiteral("install");
    return QStringLiteral("other");
  }

  QString inspection() const {
    if (!config) return QStringLiteral("ZELK_REMOTE_V1\nmissing\n");
    const QByteArray bytes = QByteArray::fromStdString(*config);
    // One field per line: header, state, digest, the document in Base64, three empty lines and the
    // end marker. Base64 keeps a document with line breaks on a single line, and the digest is the
    // value a later apply has to quote.
    return QStringLiteral("ZELK_REMOTE_V1\n") + state + QLatin1Char('\n') + digest(*config) +
           QLatin1Char('\n') + QString::fromLatin1(bytes.toBase64()) +
           QStringLiteral("\n\n\n\nZELK_REMOTE_END\n");
  }

  // The command is recorded before waiting or failing, so tests can see that a held step has begun
  // and that a failed step was the last one. Only after that come the hold, the configured failure
  // and the answer for the name; firewall, dependencies and unknown commands succeed with empty
  // output.
  QCoro::Task<QString> run(QString command, DeploymentRunOptions options) {
    const QString name = nameOf(command);
    commands << name;
    inputs << options.input.value_or(QString());
    if (name == QLatin1String("preflight") && hold) {
      // The local copy shares its completion with the test's own handle and stays alive across the
      // suspension, even if the test assigns a new hold meanwhile.
      SharedResult<> waiting = *hold;
      co_await waiting;
    }
    if (auto it = failing.find(name); it != failing.end()) {
      throw DeploymentSSHError(QStringLiteral("Remote command failed (1): ") + it->second);
    }
    if (name == QLatin1String("preflight")) co_return QStringLiteral("Linux x86_64");
    if (name == QLatin1String("inspect")) co_return inspection();
    if (name == QLatin1String("install") || name == QLatin1String("version")) co_return QString(xrayVersion);
    if (name == QLatin1String("keys")) {
      // The answer repeats the key pair of readyServer(), which lets the deployment test compare
      // the stored private key with a known value.
      co_return QStringLiteral("PrivateKey: ") + readyServer().privateKey + QStringLiteral("\nPassword: ") +
          readyServer().publicKey;
    }
    if (name == QLatin1String("apply")) {
      // The hook is taken out before it is called, so it fires for one apply only. It has to run
      // before the digest below is computed, otherwise the simulated outside change would go
      // unnoticed.
      if (beforeApply) std::exchange(beforeApply, nullptr)();
      // The first line of the command is the assignment; its prefix ZELK_EXPECTED_SHA256= is 21
      // characters long, so mid(21) leaves the bare digest, or the word missing when no
      // configuration was found.
      const QString expected = command.section(QLatin1Char('\n'), 0, 0).mid(21);
      const QString current = config ? digest(*config) : QStringLiteral("missing");
      if (expected != current) {
        throw DeploymentSSHError(
            QStringLiteral("Remote command failed (33): Remote configuration changed; inspect again"));
      }
      // An apply must bring the new document as its standard input; the optional is read without a
      // check. The replacement happens only after the digest matched, so a refused apply leaves
      // the document as it was.
      config = options.input->toStdString();
    }
    co_return QString();
  }
};

class FakeConnection final : public DeploymentConnection {
 public:
  explicit FakeConnection(FakeRemote& remote) : m_remote(remote) {}
  // Closed is checked on both sides of the wait. The second check matters when close() arrives
  // while the remote is still holding the command: the answer is then dropped and the caller gets
  // an error instead of output from a closed connection.
  QCoro::Task<QString> run(QString command, DeploymentRunOptions options) override {
    if (m_closed) throw DeploymentSSHError(QStringLiteral("connection closed"));
    auto running = m_remote.run(std::move(command), std::move(options));
    QString output = co_await running;
    if (m_closed) throw DeploymentSSHError(QStringLiteral("connection closed"));
    co_return output;
  }
  void close() override { m_closed = true; }
  QString fingerprint() const override { return kHostKey; }
  bool closed() const { return m_closed; }

 private:
  // A reference, so commands sent over successive connections reach the same document and the same
  // recorded list. The remote must outlive the connection.
  FakeRemote& m_remote;
  bool m_closed = false;
};

// The secure store stand-in: keeps the last text, fails the Nth write on demand.
struct FakeStore {
  std::optional<QString> text;
  int writes = 0;
  int failFrom = 0;  // 0: never
  bool failRead = false;

  SharedResult<std::optional<QString>> read() {
    if (failRead)
      return SharedResult<std::optional<QString>>::failed(
          std::make_exception_ptr(std::runtime_error("disk gone")));
    return SharedResult<std::optional<QString>>::completed(text);
  }
  SharedResult<> write(const QString& value) {
    // Counted before the check, so refused writes count too. The threshold covers later writes as
    // well: with failFrom 3, writes 1 and 2 are kept, while write 3 and those after it fail and
    // leave the text untouched.
    ++writes;
    if (failFrom && writes >= failFrom)
      return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk full")));
    text = value;
    return SharedResult<>::completed();
  }
};

class DeploymentServiceTest : public ::testing::Test {
 protected:
  // May be called again within a test: it replaces the stored text and the service but leaves the
  // remote, the counters and the failure settings alone, so a test that needs a clean remote must
  // reset it itself. The text is set directly, not through write(), and does not add to the write
  // count.
  void start(const std::vector<DeploymentServer>& stored, bool installer = true) {
    store.text = QString::fromStdString(writeStoredDeploymentServers(stored));
    DeploymentServiceOptions options;
    options.defaultOpener = [this](DeploymentServer server) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
      // The comparison needs both a presented and a recorded key, so a first contact passes. It
      // stands before the counter, which is why a refused host key leaves opened at 0 and creates
      // no connection.
      if (!presentedKey.isEmpty() && !server.fingerprint.isEmpty() && server.fingerprint != presentedKey)
        throw DeploymentHostKeyChangedError(QStringLiteral("SSH host key changed"), server.fingerprint,
                                            presentedKey);
      ++opened;
      connection = std::make_shared<FakeConnection>(remote);
      co_return std::shared_ptr<DeploymentConnection>(connection);
    };
    options.identities = [](const DeploymentServer&) { return SharedResult<>::completed(); };
    // Without this callback the service has no installer settings, the case in which a deployment
    // has to stop before connecting.
    if (installer) {
      options.installer = [] {
        return DeploymentInstallerSource{QStringLiteral("https://installer.example/install.sh"),
                                         kInstallerDigest};
      };
    }
    service = std::make_unique<DeploymentService>(
        [this] { return store.read(); }, [this](const QString& t) { return store.write(t); }, options);
    ASSERT_TRUE(test::settle(service->load()));
  }

  // Runs an operation to its end; the error text, empty on success.
  QString outcome(SharedResult<> result) {
    EXPECT_TRUE(test::settle(result));
    return deploymenttest::operationError(result);
  }

  // Decodes the store's text afresh on each call, so it shows what would survive a restart rather
  // than what the service holds in memory. An unknown id gives a default server, and the caller's
  // field checks then fail instead of crashing.
  DeploymentServer stored(const QString& id) const {
    for (const DeploymentServer& s : readStoredDeploymentServers(store.text->toStdString()))
      if (s.id == id) return s;
    return {};
  }

  // A deployed server whose remote document holds its links.
  DeploymentServer deployedWith(std::vector<DeploymentLink> links) {
    DeploymentServer server = readyServer();
    server.fingerprint = kHostKey;
    server.links = std::move(links);
    // Built last, after the links are in place, so the remote document and the returned record
    // describe the same links. A test that edits the links afterwards has to build the document
    // again.
    remote.config = buildDeploymentConfig(server);
    return server;
  }

  FakeStore store;
  FakeRemote remote;
  std::shared_ptr<FakeConnection> connection;
  int opened = 0;
  QString presentedKey;  // the host key the server shows, when it is not the recorded one
  // Declared last and so destroyed first: its callbacks capture the fixture and use the store and
  // the remote, which must still exist while the service goes away.
  std::unique_ptr<DeploymentService> service;
};

// The same address and id as readyServer(), but without keys, short id or TLS fingerprint and with
// a pending status, so a deployment has to create them. The shared address also makes it a
// duplicate of a deployed server in the save test.
DeploymentServer freshServer() {
  DeploymentServer server = readyServer();
  server.privateKey.clear();
  server.publicKey.clear();
  server.shortId.clear();
  server.status = QStringLiteral("pending");
  server.tlsFingerprint.clear();
  return server;
}

TEST_F(DeploymentServiceTest, LoadRepairsAndFailsWithoutLosingTheList) {
  DeploymentServer interrupted = freshServer();
  // A record stored in the middle of a deployment has no running operation after a load, so it
  // must come back as failed with an error text instead of staying in progress.
  interrupted.status = QStringLiteral("deploying");
  start({interrupted});
  ASSERT_EQ(service->servers().size(), 1u);
  EXPECT_EQ(service->servers().front().status, "failed");
  EXPECT_FALSE(service->servers().front().lastError.isEmpty());
  EXPECT_FALSE(service->loading());

  // The second load fails on a service that already holds a list. The server must remain in memory
  // while loadError() carries the reason.
  store.failRead = true;
  EXPECT_TRUE(test::settle(service->load()));
  EXPECT_EQ(service->servers().size(), 1u);
  EXPECT_EQ(service->loadError(), QStringLiteral("disk gone"));
  // A failed load refuses every operation until a load succeeds.
  EXPECT_EQ(outcome(service->test(interrupted.id)), "Deployment service is busy or unavailable");
  EXPECT_EQ(opened, 0);
}

TEST_F(DeploymentServiceTest, SaveChecksDuplicatesLocksAndKeepsState) {
  DeploymentServer deployed = deployedWith({makeLink(DeploymentProtocol::vless, deploymentRandomUuid())});
  deployed.log = QStringLiteral("12:00:00 Ready\n");
  start({deployed});

  DeploymentServer twin = freshServer();
  // A new id alone does not make a new server: the first save is refused because host and SSH port
  // match the deployed one, and changing only the port to 2222 lets it through.
  twin.id = QStringLiteral("second");
  EXPECT_EQ(outcome(service->save(twin)), "This server already exists");
  twin.sshPort = 2222;
  EXPECT_EQ(outcome(service->save(twin)), "");

  struct Case {
    const char* name;
    std::function<void(DeploymentServer&)> edit;
    QString error;
  };
  const std::vector<Case> cases = {
      {"host", [](DeploymentServer& s) { s.host = QStringLiteral("203.0.113.9"); },
       QStringLiteral("Deployed server address and ports are locked")},
      {"ssh port", [](DeploymentServer& s) { s.sshPort = 2200; },
       QStringLiteral("Deployed server address and ports are locked")},
      {"sni", [](DeploymentServer& s) { s.sni = QStringLiteral("other.example.com"); },
       QStringLiteral("Deployed server address and ports are locked")},
  };
  for (const Case& c : cases) {
    // Each case starts from the service's current record, so a refused edit cannot leak into the
    // next case and the error belongs to the one field that was changed.
    DeploymentServer edited = service->server(deployed.id);
    c.edit(edited);
    EXPECT_EQ(outcome(service->save(edited)), c.error) << c.name;
  }

  DeploymentServer edited = service->server(deployed.id);
  // An edited record may come back with missing or outdated deployment state. Saving takes the
  // password from it but keeps the links, private key, log, host key and status the service
  // already had; otherwise a plain password change would lose the working links.
  edited.password = QStringLiteral("new password");
  edited.links.clear();
  edited.privateKey.clear();
  edited.status = QStringLiteral("pending");
  EXPECT_EQ(outcome(service->save(edited)), "");
  const DeploymentServer kept = stored(deployed.id);
  EXPECT_EQ(kept.password, "new password");
  EXPECT_EQ(kept.links, deployed.links);
  EXPECT_EQ(kept.privateKey, deployed.privateKey);
  EXPECT_EQ(kept.log, deployed.log);
  EXPECT_EQ(kept.fingerprint, kHostKey);
  EXPECT_EQ(kept.status, "ready");

  edited = service->server(deployed.id);
  // Unlike the password, the TLS email changes the status: the record moves from ready to pending,
  // although the same save path accepted it.
  edited.tlsEmail = QStringLiteral("admin@example.com");
  EXPECT_EQ(outcome(service->save(edited)), "");
  EXPECT_EQ(service->server(deployed.id).status, "pending");

  // An undeployed server may move; its recorded host key goes with the old address.
  DeploymentServer moved = service->server(QStringLiteral("second"));
  DeploymentServerChanges pinned;
  pinned.fingerprint = kHostKey;
  moved = moved.copyWith(pinned);
  EXPECT_EQ(outcome(service->save(moved)), "");
  moved.sshPort = 2223;
  EXPECT_EQ(outcome(service->save(moved)), "");
  EXPECT_EQ(service->server(QStringLiteral("second")).fingerprint, "");
}

TEST_F(DeploymentServiceTest, DeployRunsTheStepsInOrderAndPinsTheHostKey) {
  start({freshServer()});
  const QString id = freshServer().id;
  QSignalSpy changes(service.get(), &DeploymentService::changed);
  QSignalSpy serverChanges(service.get(), &DeploymentService::serverChanged);
  QSignalSpy lines(service.get(), &DeploymentService::logAppended);
  EXPECT_EQ(outcome(service->deploy(id)), "");
  // Inspection runs twice, before and after the installation. The remote still has no document at
  // the second one, so apply quotes missing as the expected digest and the remote accepts it. Keys
  // are made before apply, and the firewall is opened after it.
  EXPECT_EQ(remote.commands, (QStringList{"preflight", "inspect", "dependencies", "install", "inspect",
                                          "keys", "apply", "firewall"}));
  const DeploymentServer done = stored(id);
  EXPECT_EQ(done.status, "ready");
  EXPECT_EQ(done.fingerprint, kHostKey);
  EXPECT_TRUE(done.log.contains(QStringLiteral("SSH host key trusted on first use: ") + kHostKey));
  EXPECT_TRUE(done.log.contains(QStringLiteral("Ready; allow node ports in your cloud firewall")));
  EXPECT_EQ(done.privateKey, readyServer().privateKey);
  EXPECT_TRUE(remote.config.has_value());
  EXPECT_TRUE(connection->closed());
  EXPECT_FALSE(service->busyServerId());
  EXPECT_GT(changes.count() + serverChanges.count() + lines.count(), 5);

  // A second deployment knows the key: nothing logged about it, no new keys.
  remote.commands.clear();
  EXPECT_EQ(outcome(service->deploy(id)), "");
  // The first run did log its trust line, so this also demands that the earlier text is gone: a
  // new deployment does not carry the old log along.
  EXPECT_FALSE(stored(id).log.contains(QStringLiteral("first use")));
  EXPECT_FALSE(remote.commands.contains("keys"));
}

TEST_F(DeploymentServiceTest, AChangedHostKeyIsReplacedOnlyByTheUsersYes) {
  start({deployedWith({})});
  const QString id = readyServer().id;
  presentedKey = QStringLiteral("SHA256:presentedByAnotherMachine");
  QSignalSpy found(service.get(), &DeploymentService::hostKeyChangeFound);
  // The recorded key is kHostKey and the server now presents another, so the opener throws before
  // any command is sent. The service has to turn that into a remembered change with both keys,
  // announce it once and leave the stored key alone.
  EXPECT_EQ(outcome(service->test(id)), "SSH host key changed");
  EXPECT_EQ(found.count(), 1);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(remote.commands.isEmpty());
  EXPECT_EQ(service->hostKeyChange(id), (DeploymentHostKeyChange{kHostKey, presentedKey}));
  EXPECT_EQ(stored(id).fingerprint, kHostKey) << "never trusted silently";

  const QString refused = QStringLiteral("The SSH host key was not replaced: connect again first");
  // Acceptance must match both the server and the exact key that was presented. Otherwise a key
  // the user did not see, an empty one, or one meant for another server could replace the recorded
  // key.
  const struct {
    const char* what;
    QString server;
    QString key;
  } wrong[] = {
      {"another key than the one shown", id, QStringLiteral("SHA256:somethingElse")},
      {"an empty key", id, QString()},
      {"a server without a change", QStringLiteral("no-such-server"), presentedKey},
  };
  for (const auto& w : wrong) {
    EXPECT_NE(outcome(service->acceptHostKey(w.server, w.key)), "") << w.what;
    EXPECT_EQ(stored(id).fingerprint, kHostKey) << w.what;
  }
  EXPECT_EQ(outcome(service->acceptHostKey(id, QStringLiteral("SHA256:somethingElse"))), refused);

  EXPECT_EQ(outcome(service->acceptHostKey(id, presentedKey)), "");
  EXPECT_EQ(stored(id).fingerprint, presentedKey);
  EXPECT_TRUE(stored(id).log.contains(QStringLiteral("SSH host key replaced by the user: ") + kHostKey +
                                      QStringLiteral(" → ") + presentedKey));
  EXPECT_FALSE(service->hostKeyChange(id));
  // Accepting uses up the remembered change, so the same call is refused the second time. The
  // connection that follows succeeds because the stored key now equals the presented one, and it
  // is the first to raise opened.
  EXPECT_EQ(outcome(service->acceptHostKey(id, presentedKey)), refused) << "once only";
  EXPECT_EQ(outcome(service->test(id)), "");
  EXPECT_EQ(opened, 1);
}

TEST_F(DeploymentServiceTest, DeployWithoutInstallerSettingsStopsBeforeConnecting) {
  DeploymentServer server = freshServer();
  // The old error is there to show that a refusal before connecting leaves the record alone:
  // neither the error nor the pending status may change.
  server.lastError = QStringLiteral("earlier");
  start({server}, false);
  EXPECT_EQ(outcome(service->deploy(server.id)), "Set the Xray installer address and checksum first");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(service->server(server.id).lastError, "earlier");
  EXPECT_EQ(service->server(server.id).status, "pending");
}

TEST_F(DeploymentServiceTest, DeployFailureAtEachStepEndsFailedAndRedacted) {
  const QStringList steps = {"preflight", "inspect", "dependencies", "install", "keys", "apply", "firewall"};
  for (const QString& step : steps) {
    // A new remote for each step drops the failures, commands and document of the previous round;
    // without it an earlier failing step would stop the deployment before the one under test.
    remote = FakeRemote{};
    start({freshServer()});
    const DeploymentServer server = freshServer();
    // The remote output contains the password, so the error must arrive masked as *** in the
    // returned text, the stored error and the log alike.
    remote.failing[step] = QStringLiteral("echo ") + server.password;
    const QString text = outcome(service->deploy(server.id));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Remote command failed (1): echo ***")))
        << step.toStdString() << ": " << text.toStdString();
    const DeploymentServer failed = stored(server.id);
    EXPECT_EQ(failed.status, "failed") << step.toStdString();
    EXPECT_EQ(failed.lastError, text);
    EXPECT_FALSE(failed.lastError.contains(server.password));
    EXPECT_FALSE(failed.log.contains(server.password));
    // A failed step ends the run: nothing may be sent after it, and no later step such as the
    // firewall runs on a half-finished server.
    EXPECT_EQ(remote.commands.last(), step);
    EXPECT_FALSE(service->busyServerId());
  }
}

TEST_F(DeploymentServiceTest, FailureShowsEvenWhenTheStoreRefusesIt) {
  start({freshServer()});
  remote.failing[QStringLiteral("dependencies")] = QStringLiteral("no apt");
  // Counted from the writes already made, so writing during load does not shift it. The 6 depends
  // on how many log lines and steps a deployment stores before dependencies fails; adding one
  // earlier in the run moves the point at which the store starts refusing.
  store.failFrom = store.writes + 6;  // the writes of the failure record and on
  const QString text = outcome(service->deploy(freshServer().id));
  EXPECT_TRUE(text.contains(QStringLiteral("no apt")));
  EXPECT_EQ(service->server(freshServer().id).lastError, text);
  EXPECT_EQ(service->server(freshServer().id).status, "failed");
}

// Each log line and each step is stored before anyone hears of it, a log line
// is told as such and a step as a change of its one server, and the store always
// holds exactly the list in memory.
TEST_F(DeploymentServiceTest, EveryLineAndStepIsStoredThenToldForItsServerOnly) {
  const DeploymentServer target = freshServer();
  DeploymentServer other = readyServer();
  other.id = QStringLiteral("other");
  other.sshPort = 2022;
  other.links = {makeLink(DeploymentProtocol::vless, QStringLiteral("v1"))};
  start({other, target});
  int lines = 0;
  int steps = 0;
  int wholeList = 0;
  // Gathers the names of signals that arrived while store and memory differed, so a failure shows
  // which signal came too early instead of a bare mismatch.
  QStringList mismatches;
  const auto storeMatchesMemory = [&](const char* signal) {
    if (store.text != QString::fromStdString(writeStoredDeploymentServers(service->servers())))
      mismatches << QString::fromLatin1(signal);
  };
  QObject::connect(service.get(), &DeploymentService::logAppended, [&](const QString& id) {
    EXPECT_EQ(id, target.id);
    ++lines;
    storeMatchesMemory("logAppended");
  });
  QObject::connect(service.get(), &DeploymentService::serverChanged, [&](const QString& id) {
    EXPECT_EQ(id, target.id);
    ++steps;
    storeMatchesMemory("serverChanged");
  });
  QObject::connect(service.get(), &DeploymentService::changed, [&] {
    ++wholeList;
    storeMatchesMemory("changed");
  });
  EXPECT_EQ(outcome(service->deploy(target.id)), "");
  EXPECT_EQ(mismatches, QStringList());
  const DeploymentServer done = service->server(target.id);
  EXPECT_EQ(done.status, "ready");
  EXPECT_GE(lines, 5);
  // One signal per stored line: each log line ends in a newline, so a line told twice, or stored
  // without being told, makes the two counts differ.
  EXPECT_EQ(lines, done.log.count(QLatin1Char('\n')));
  EXPECT_GT(steps, 2);
  EXPECT_EQ(wholeList, 2);  // the operation's start and end
  EXPECT_EQ(service->server(other.id), other);
  EXPECT_EQ(stored(target.id), done);

  // A removal still stores and tells the whole list, and later lines keep the
  // store and memory equal.
  EXPECT_EQ(outcome(service->remove(other.id)), "");
  // The handlers are still connected, so the lines of this test run are compared with the store
  // again, now with a list that has one record fewer.
  EXPECT_EQ(outcome(service->test(target.id)), "");
  EXPECT_EQ(mismatches, QStringList());
  EXPECT_EQ(store.text, QString::fromStdString(writeStoredDeploymentServers(service->servers())));
}

// The stored text is kept as pieces per record and only the changed record is
// encoded again; after every kind of change it is byte for byte the encoding
// of the whole list in memory.
TEST_F(DeploymentServiceTest, TheStoredTextIsAlwaysTheWholeListEncodedAfresh) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const auto serverNamed = [](const char* id, int sshPort) {
    DeploymentServer server = readyServer();
    server.id = QString::fromLatin1(id);
    // The servers share a host, so the differing SSH ports keep them from counting as duplicates
    // of one another.
    server.sshPort = sshPort;
    server.fingerprint = kHostKey;
    return server;
  };
  const Case cases[] = {
      {"a record stored again unchanged by a repeated failure",
       [this] {
         remote.failing[QStringLiteral("inspect")] = QStringLiteral("reset");
         EXPECT_NE(outcome(service->test(QStringLiteral("b"))), "");
         // The same failure twice: the second run may end with a record equal to the one already
         // stored, and the kept pieces must stay right in that case too.
         EXPECT_NE(outcome(service->test(QStringLiteral("b"))), "");
       }},
      {"one record of three changed", [this] { EXPECT_EQ(outcome(service->test(QStringLiteral("b"))), ""); }},
      {"the first record removed, then a line on the last",
       [this] {
         EXPECT_EQ(outcome(service->remove(QStringLiteral("a"))), "");
         EXPECT_EQ(outcome(service->test(QStringLiteral("c"))), "");
       }},
      {"a record added, then a line on it",
       [this, serverNamed] {
         DeploymentServer added = serverNamed("d", 2025);
         added.host = QStringLiteral("203.0.113.77");
         EXPECT_EQ(outcome(service->save(added)), "");
         EXPECT_EQ(outcome(service->test(QStringLiteral("d"))), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote = FakeRemote();
    remote.config = buildDeploymentConfig(readyServer());
    start({serverNamed("a", 2022), serverNamed("b", 2023), serverNamed("c", 2024)});
    const int writesBefore = store.writes;
    c.change();
    EXPECT_GT(store.writes, writesBefore);
    // The expected text is encoded from scratch here, so a stale piece, a wrong position after the
    // removal or a missing separator shows up as a difference. The check below also decodes the
    // text and requires the same list back.
    EXPECT_EQ(store.text, QString::fromStdString(writeStoredDeploymentServers(service->servers())));
    EXPECT_EQ(readStoredDeploymentServers(store.text->toStdString()), service->servers());
  }
}

// Lines past 16,000 characters push the oldest out, in memory and in the store.
TEST_F(DeploymentServiceTest, TheLogKeepsItsNewest16000Characters) {
  DeploymentServer server = deployedWith({makeLink(DeploymentProtocol::vless, QStringLiteral("v1"))});
  // 15,991 characters with the newline, which leaves room for 9. If a run adds 100, then 91 of the
  // leading x go and 15,899 x, the newline and the 100 new characters make exactly 16,000. The cut
  // is by characters, so it may fall inside a line.
  server.log = QString(15'990, QLatin1Char('x')) + QLatin1Char('\n');
  start({server});
  EXPECT_EQ(outcome(service->test(server.id)), "");
  const DeploymentServer tested = service->server(server.id);
  EXPECT_EQ(tested.log.size(), 16'000);
  EXPECT_TRUE(tested.log.startsWith(QLatin1Char('x')));
  EXPECT_TRUE(tested.log.endsWith(QStringLiteral("Xray: active · 1 links\n")));
  EXPECT_EQ(stored(server.id), tested);
}

// A log line the store refuses changes nothing in memory and is not told.
TEST_F(DeploymentServiceTest, ARefusedLogLineLeavesTheLogAsItWas) {
  DeploymentServer server = readyServer();
  server.fingerprint = kHostKey;  // no host-key step before the first line
  server.log = QStringLiteral("12:00:00 earlier\n");
  start({server});
  int lines = 0;
  QObject::connect(service.get(), &DeploymentService::logAppended, [&] { ++lines; });
  const QString before = *store.text;
  // The very next write and those after it fail. That hits the first log line and also the attempt
  // to store the failure, which is why the error shows in memory while the text stays byte for
  // byte the same.
  store.failFrom = store.writes + 1;
  EXPECT_EQ(outcome(service->test(server.id)), "disk full");
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(service->server(server.id).log, server.log);
  EXPECT_EQ(service->server(server.id).lastError, "disk full");  // kept in memory only
  EXPECT_EQ(*store.text, before);
}

TEST_F(DeploymentServiceTest, OneOperationAtATimeForAllServers) {
  DeploymentServer other = readyServer();
  other.id = QStringLiteral("other");
  other.sshPort = 2022;
  start({freshServer(), other});
  // Parks the deployment inside preflight. The wait below is needed because the operation reaches
  // the remote asynchronously; only once preflight is recorded is the service surely in the middle
  // of its work.
  remote.hold = SharedResult<>();
  SharedResult<> first = service->deploy(freshServer().id);
  ASSERT_TRUE(test::waitUntil([&] { return remote.commands.contains("preflight"); }));
  EXPECT_EQ(service->busyServerId(), freshServer().id);
  EXPECT_EQ(outcome(service->test(other.id)), "Deployment service is busy or unavailable");
  EXPECT_EQ(outcome(service->remove(other.id)), "Deployment service is busy or unavailable");
  // A refused operation must not touch its server: no error text or log line may appear on a
  // record whose operation never began.
  EXPECT_EQ(service->server(other.id), other);
  remote.hold->complete();
  EXPECT_EQ(outcome(first), "");
  EXPECT_EQ(service->servers().size(), 2u);
}

TEST_F(DeploymentServiceTest, DisposeDuringAStepFailsItAndClosesTheConnection) {
  start({freshServer()});
  remote.hold = SharedResult<>();
  SharedResult<> running = service->deploy(freshServer().id);
  ASSERT_TRUE(test::waitUntil([&] { return remote.commands.contains("preflight"); }));
  service->dispose();
  EXPECT_TRUE(connection->closed());
  // Disposing has already closed the connection, so the resumed preflight meets the closed check
  // in FakeConnection and throws; the deployment ends with an error instead of going on to the
  // next step.
  remote.hold->complete();
  EXPECT_FALSE(outcome(running).isEmpty());
  EXPECT_EQ(outcome(service->test(freshServer().id)), "Deployment service is busy or unavailable");
  // Destroying the service while an operation waits must not touch it afterwards.
  start({freshServer()});
  remote.hold = SharedResult<>();
  SharedResult<> orphan = service->deploy(freshServer().id);
  // Two, because start() keeps the remote and its list still holds the preflight of the disposed
  // deployment.
  ASSERT_TRUE(test::waitUntil([&] { return remote.commands.count("preflight") == 2; }));
  // The order matters: the service is destroyed while the operation is suspended, and only then is
  // the hold released. The resumed operation must still settle, as failed, so that nobody waits
  // for it forever.
  service.reset();
  remote.hold->complete();
  EXPECT_TRUE(test::settle(orphan));
  EXPECT_TRUE(orphan.isFailed());
}

TEST_F(DeploymentServiceTest, GenerateChecksBeforeConnectingAndAddsTheLink) {
  DeploymentServer server =
      deployedWith({makeLink(DeploymentProtocol::wireguard, deploymentRandomUuid(), 51820),
                    makeLink(DeploymentProtocol::wireguard, deploymentRandomUuid(), 51820)});
  server.links[0].clientAddress = QStringLiteral("10.66.0.2");
  server.links[1].clientAddress = QStringLiteral("10.66.0.3");
  for (int i = 0; i < 2; ++i) {
    const QString key = QString::fromLatin1(
        QByteArray(32, char(i + 1)).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    server.links[i].clientPrivateKey = deploymentWireGuardKey(key);
    server.links[i].clientPublicKey = deploymentWireGuardKey(deploymentPublicKey(key));
  }
  // deployedWith() built its document before the addresses and keys were filled in, so it is built
  // again to match the record.
  remote.config = buildDeploymentConfig(server);
  start({server});
  EXPECT_EQ(
      outcome(service->generate(server.id, QStringLiteral("  "), DeploymentProtocol::socks5, 1080, {}, {})),
      "Deploy first and enter a node name");
  EXPECT_EQ(
      outcome(service->generate(server.id, QStringLiteral("x"), DeploymentProtocol::socks5, 443, {}, {})),
      "Invalid or occupied node port");
  EXPECT_EQ(outcome(service->generate(server.id, QStringLiteral("x"), DeploymentProtocol::socks5, 1080,
                                      QStringLiteral("device"), QStringLiteral("PC"))),
            "Enable local network sharing and wait for this tunnel to be online");
  EXPECT_EQ(opened, 0);

  EXPECT_EQ(outcome(service->generate(server.id, QStringLiteral(" Phone "), DeploymentProtocol::wireguard,
                                      51820, {}, {})),
            "");
  const DeploymentServer done = stored(server.id);
  ASSERT_EQ(done.links.size(), 3u) << remote.config.value_or("") << "\n" << done.lastError.toStdString();
  EXPECT_EQ(done.links.back().name, "Phone");
  // Addresses ending in 2 and 3 are taken, so the new peer gets 4. It may use port 51820 although
  // that port is in use, because the listener there is of the same protocol.
  EXPECT_EQ(done.links.back().clientAddress, "10.66.0.4");
  EXPECT_FALSE(done.links.back().clientPrivateKey.isEmpty());
  EXPECT_FALSE(done.pendingLink);
  EXPECT_EQ(done.generationStatus, "");
  EXPECT_EQ(remote.commands, (QStringList{"preflight", "inspect", "keys", "apply", "firewall", "firewall"}));
}

TEST_F(DeploymentServiceTest, FailedGenerationKeepsThePendingLinkUntilRetried) {
  DeploymentServer server = deployedWith({});
  start({server});
  // The failure comes at apply, after the new link was recorded as pending. Only the generation
  // counts as failed; the server stays ready because its existing setup was not replaced.
  remote.failing[QStringLiteral("apply")] = QStringLiteral("xray test failed");
  EXPECT_TRUE(
      outcome(service->generate(server.id, QStringLiteral("a"), DeploymentProtocol::socks5, 1080, {}, {}))
          .contains(QStringLiteral("xray test failed")));
  EXPECT_EQ(stored(server.id).generationStatus, "failed");
  EXPECT_EQ(stored(server.id).status, "ready");
  ASSERT_TRUE(stored(server.id).pendingLink);
  EXPECT_EQ(
      outcome(service->generate(server.id, QStringLiteral("b"), DeploymentProtocol::http, 8080, {}, {})),
      "Retry the unfinished link first");
  remote.failing.clear();
  EXPECT_EQ(outcome(service->retryGeneration(server.id)), "");
  EXPECT_EQ(stored(server.id).links.size(), 1u);
  // A successful retry turns the pending link into a normal one, so a second retry finds nothing
  // and cannot add the link twice.
  EXPECT_EQ(outcome(service->retryGeneration(server.id)), "No link is waiting for retry");
}

TEST_F(DeploymentServiceTest, NextPortJoinsListenersOfTheSameKind) {
  DeploymentServer server = deployedWith({makeLink(DeploymentProtocol::trojan, deploymentRandomUuid(), 8443),
                                          makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 444)});
  server.tlsMode = QStringLiteral("selfsigned");
  server.tlsName = server.host;
  start({server});
  struct Case {
    DeploymentProtocol kind;
    int port;
  };
  // Trojan and SOCKS5 go to the listeners they already have, at 8443 and 444. VLESS gets 443. HTTP
  // has no listener of its kind and gets 445, the first number after 443 and 444.
  for (const Case& c : {Case{DeploymentProtocol::vless, 443}, Case{DeploymentProtocol::trojan, 8443},
                        Case{DeploymentProtocol::socks5, 444}, Case{DeploymentProtocol::http, 445}}) {
    EXPECT_EQ(service->nextPort(server.id, c.kind, false), c.port) << deploymentProtocolKey(c.kind);
  }
}

TEST_F(DeploymentServiceTest, RenameChecksTheNameAndWritesMetadataUnderTheDigest) {
  DeploymentServer server =
      deployedWith({makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080)});
  const QString linkId = server.links.front().id();
  start({server});
  // 201 characters is one over the limit; the second name is only white space and counts as empty
  // once trimmed. All three are refused without opening a connection.
  for (const QString& name : {QString(201, QLatin1Char('n')), QStringLiteral(" \n "), QString()}) {
    EXPECT_EQ(outcome(service->renameLink(server.id, linkId, name)),
              "Enter a link name of up to 200 characters");
  }
  EXPECT_EQ(opened, 0);

  const QString rtl = QStringLiteral("  سيرفر 🚀  ");
  EXPECT_EQ(outcome(service->renameLink(server.id, linkId, rtl)), "");
  EXPECT_EQ(stored(server.id).links.front().name, rtl.trimmed());
  // The trimmed name also travels to the server inside the applied document, and its right-to-left
  // letters and emoji must survive the trip. No firewall step follows, since a new name changes no
  // port.
  EXPECT_TRUE(remote.inputs.last().contains(rtl.trimmed()));
  EXPECT_EQ(remote.commands, (QStringList{"preflight", "inspect", "apply"}));

  // A change made on the server between reading and writing is refused, not overwritten.
  remote.beforeApply = [this] { remote.config = *remote.config + " "; };
  const QString text = outcome(service->renameLink(server.id, linkId, QStringLiteral("other")));
  EXPECT_TRUE(text.contains(QStringLiteral("(33)"))) << text.toStdString();
  EXPECT_EQ(stored(server.id).lastError, text);
}

TEST_F(DeploymentServiceTest, DeleteRemovesTheLinkOrLeavesTheDeletionToRetry) {
  const DeploymentLink kept = makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080);
  const DeploymentLink gone = makeLink(DeploymentProtocol::http, deploymentRandomUuid(), 8080);
  DeploymentServer server = deployedWith({kept, gone});
  start({server});
  remote.failing[QStringLiteral("apply")] = QStringLiteral("refused");
  EXPECT_FALSE(outcome(service->deleteLink(server.id, gone.id())).isEmpty());
  DeploymentServer after = stored(server.id);
  EXPECT_EQ(after.deletionStatus, "failed");
  EXPECT_EQ(after.pendingDeletionId, gone.id());
  // While the deletion is unfinished the link stays in the list and its id is remembered. New
  // links and other deletions are refused until the same deletion is repeated with that id.
  EXPECT_EQ(after.links.size(), 2u);
  EXPECT_EQ(
      outcome(service->generate(server.id, QStringLiteral("x"), DeploymentProtocol::http, 8081, {}, {})),
      "Retry the unfinished deletion first");
  EXPECT_EQ(outcome(service->deleteLink(server.id, kept.id())), "Retry the unfinished deletion first");

  remote.failing.clear();
  EXPECT_EQ(outcome(service->deleteLink(server.id, gone.id())), "");
  after = stored(server.id);
  EXPECT_EQ(after.deletionStatus, "");
  EXPECT_EQ(after.pendingDeletionId, "");
  EXPECT_EQ(after.status, "ready");
  ASSERT_EQ(after.links.size(), 1u);
  EXPECT_EQ(after.links.front().id(), kept.id());
  // Checked on the remote document as well as the record: a link that vanished only from the list
  // would still let its client connect.
  EXPECT_FALSE(QString::fromStdString(*remote.config).contains(gone.uuid));
  EXPECT_EQ(outcome(service->deleteLink(server.id, gone.id())), "Link not found or cannot be deleted yet");
}

TEST_F(DeploymentServiceTest, SharingSwitchNeedsAnEgressDevice) {
  DeploymentServer server =
      deployedWith({makeLink(DeploymentProtocol::socks5, deploymentRandomUuid(), 1080)});
  start({server});
  const QString text = outcome(service->setSharedLinkEnabled(server.id, server.links.front().id(), false));
  EXPECT_EQ(text, "Bad state: This link does not use network sharing");
  EXPECT_EQ(stored(server.id).lastError, text);
  remote.state = QStringLiteral("inactive");
  // The same call on the same link now gives another error, so the running state is tested before
  // the link's device.
  EXPECT_EQ(outcome(service->setSharedLinkEnabled(server.id, server.links.front().id(), false)),
            "Bad state: Node is not running");
}

TEST_F(DeploymentServiceTest, PrepareSharingChecksTheVersionAndAppliesOnce) {
  DeploymentServer server = deployedWith({});
  start({server});
  const QString shareUuid = deploymentRandomUuid();
  // One patch below the 26.3.27 that the error names. The share's UUID is placed in the version
  // output to prove that it is kept out of the stored error.
  remote.xrayVersion = QStringLiteral("Xray 26.3.26 (Xray) ") + shareUuid;
  SharedResult<DeploymentNetworkShare> refused =
      service->prepareSharing(server.id, QStringLiteral("device-1"), QStringLiteral("PC"), shareUuid);
  // outcome() takes results without a value, so operations that return a share are settled and
  // checked by hand.
  ASSERT_TRUE(test::settle(refused));
  ASSERT_TRUE(refused.isFailed());
  const QString lastError = stored(server.id).lastError;
  EXPECT_TRUE(lastError.contains(QStringLiteral("26.3.27"))) << lastError.toStdString();
  EXPECT_FALSE(lastError.contains(shareUuid));

  // Newer although its last part is 0 and not 27: the middle part, 4 against 3, decides before the
  // last one is compared.
  remote.xrayVersion = QStringLiteral("Xray 26.4.0 (Xray)");
  remote.commands.clear();
  SharedResult<DeploymentNetworkShare> first =
      service->prepareSharing(server.id, QStringLiteral("device-1"), QStringLiteral("PC"), shareUuid);
  ASSERT_TRUE(test::settle(first));
  ASSERT_FALSE(first.isFailed()) << errorText(first.error()).toStdString();
  EXPECT_EQ(first.get().uuid, shareUuid);
  EXPECT_EQ(remote.commands, (QStringList{"version", "inspect", "apply", "firewall"}));

  remote.commands.clear();
  SharedResult<DeploymentNetworkShare> second = service->prepareSharing(
      server.id, QStringLiteral("device-1"), QStringLiteral("PC"), deploymentRandomUuid());
  ASSERT_TRUE(test::settle(second));
  ASSERT_FALSE(second.isFailed()) << errorText(second.error()).toStdString();
  EXPECT_EQ(second.get().uuid, shareUuid);
  EXPECT_EQ(remote.commands, (QStringList{"version", "inspect"}));
}

}  // namespace
}  // namespace zelk
