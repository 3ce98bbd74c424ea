/*
 * Runs the generated deployment scripts in a real shell and checks their exit codes, their output
 * and the files they leave behind. Each test makes its own ScriptSandbox; run starts a script
 * through unshare and returns the exit code with the merged output, and the test then looks at the
 * files through etc. Within one box the files carry over from run to run, so the order of the
 * steps in a test matters. The fixture skips the tests where such a namespace cannot be made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "core/text/base64_codec.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_remote_snapshot.h"
#include "tests/features/deployment/deployment_fixtures.h"

namespace zelk {
namespace {

using namespace deploymenttest;

// Runs the scripts for real in a private mount namespace: a folder of the
// test stands in for /usr/local/etc, and stubs of systemctl and xray come
// first on the PATH (their answers are set by environment knobs, their calls
// recorded in a log). Nothing outside the test's folders changes.
class ScriptSandbox {
 public:
  ScriptSandbox() {
    QDir(m_dir.path()).mkpath(QStringLiteral("etc"));
    QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
    // Only the run subcommand can fail, and only when the knob asks for it. The exit code 23 is
    // the stub's own, so a test that sees 23 knows the script passed it on.
    stub(QStringLiteral("xray"),
         "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  run) if [ \"${STUB_XRAY_REFUSES:-0}\" = 1 ]; then echo 'xray: invalid configuration'; exit 23; "
         "fi ;;\n"
         "  version) echo 'Xray 26.3.27 (stub)' ;;\n"
         "esac\n");
    // Each call is logged before it is answered. Only is-active can report failure, when its knob
    // is turned off; a restart succeeds even then, so a failed start shows through is-active
    // alone.
    stub(QStringLiteral("systemctl"),
         "#!/bin/sh\n"
         "echo \"systemctl $*\" >>\"$STUB_LOG\"\n"
         "case \"$1\" in\n"
         "  show) echo ;;\n"
         "  is-active) [ \"${STUB_ACTIVE:-1}\" = 1 ] ;;\n"
         "esac\n");
    // The scripts' settling pause is no part of what the tests check.
    stub(QStringLiteral("sleep"), "#!/bin/sh\nexit 0\n");
  }

  // Tries the very options that run uses, on a harmless command. A missing unshare gives a
  // negative code and so counts as unavailable too.
  static bool available() {
    return QProcess::execute(QStringLiteral("unshare"), arguments(QStringLiteral("true"))) == 0;
  }

  QString etc(const QString& name) const { return m_dir.filePath(QStringLiteral("etc/") + name); }
  QString log() const {
    QFile file(m_dir.filePath(QStringLiteral("calls.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  struct Result {
    int exitCode = -1;
    QString output;
  };

  // The script gets the input on its standard input, and each knob is a NAME=value pair for its
  // environment. The etc folder and the log stay between calls on the same box, so a run starts
  // from what the last one left.
  Result run(const QString& command, const QByteArray& input = {}, const QStringList& knobs = {}) const {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), m_dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') +
                                                   environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("STUB_LOG"), m_dir.filePath(QStringLiteral("calls.log")));
    environment.insert(QStringLiteral("SANDBOX_ETC"), m_dir.filePath(QStringLiteral("etc")));
    // Splits at the first equals sign only: STUB_ACTIVE=0 gives the name STUB_ACTIVE and the value
    // 0, and a value with further equals signs stays whole.
    for (const QString& knob : knobs)
      environment.insert(knob.section(QLatin1Char('='), 0, 0), knob.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The command travels as an extra argument, which sh -c sees as $0, so its text needs no
    // quoting of its own. The bind mount comes first, inside the new namespace, and && keeps the
    // script from running if the mount fails; it would otherwise reach the real /usr/local/etc.
    process.start(
        QStringLiteral("unshare"),
        arguments(QStringLiteral("mount --bind \"$SANDBOX_ETC\" /usr/local/etc && exec sh -c \"$0\""))
            << command);
    process.write(input);
    // Gives the script its end of file; one that reads all of its input would otherwise wait until
    // the timeout.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
  }

 private:
  static QStringList arguments(const QString& inner) {
    QStringList list = {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                        QStringLiteral("private")};
    // An ordinary user may mount only inside a user namespace in which they are mapped to root.
    if (geteuid() != 0) list << QStringLiteral("--user") << QStringLiteral("--map-root-user");
    return list << QStringLiteral("sh") << QStringLiteral("-c") << inner;
  }

  void stub(const QString& name, const char* text) {
    QFile file(m_dir.filePath(QStringLiteral("bin/") + name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }

  QTemporaryDir m_dir;
};

// The marker keeps a missing file apart from an empty one in comparisons.
QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

QString digestOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class DeploymentScriptsSandbox : public testing::Test {
 protected:
  void SetUp() override {
    if (!ScriptSandbox::available()) GTEST_SKIP() << "unshare cannot make a private mount namespace here";
  }
};

// One box goes through all the steps, and each digest passed in must be that of the file the
// previous step left: nothing, then first, second, third. The refused and the failed run both
// leave third in place, which is why the last step still expects it.
TEST_F(DeploymentScriptsSandbox, ApplyIsACompareAndSwap) {
  ScriptSandbox box;
  const QString config = box.etc(QStringLiteral("xray/config.json"));
  const QString backup = config + QStringLiteral(".tarno-backup");
  const QByteArray first = R"({"inbounds":[],"n":1})";
  const QByteArray second = R"({"inbounds":[],"n":2})";
  const QByteArray third = R"({"inbounds":[],"n":3})";

  auto result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), first);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(result.output, "active\n");
  EXPECT_EQ(fileBytes(config), first);
  struct stat status {};
  // Only the owner may read and write the configuration; the mask drops the file type bits from
  // the mode.
  ASSERT_EQ(::stat(QFile::encodeName(config).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(QFile::exists(backup));

  // A configuration written meanwhile by someone else is not overwritten.
  result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), second);
  // The caller still expects no file although first is in place, so the comparison stops the swap.
  EXPECT_EQ(result.exitCode, 33);
  EXPECT_EQ(result.output, "Server configuration changed; test the connection and retry\n");
  EXPECT_EQ(fileBytes(config), first);

  // The first replaced file is kept once, never overwritten.
  result = box.run(DeploymentCommands::applyExpected(digestOf(first)), second);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  result = box.run(DeploymentCommands::applyExpected(digestOf(second)), third);
  EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
  EXPECT_EQ(fileBytes(config), third);
  EXPECT_EQ(fileBytes(backup), first);

  // Xray refusing the document leaves everything as it was.
  result = box.run(DeploymentCommands::applyExpected(digestOf(third)), second,
                   {QStringLiteral("STUB_XRAY_REFUSES=1")});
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

TEST_F(DeploymentScriptsSandbox, FailedFirstStartRemovesTheNewFile) {
  ScriptSandbox box;
  const auto result = box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")),
                              R"({"inbounds":[]})", {QStringLiteral("STUB_ACTIVE=0")});
  // With no earlier configuration to put back, the rollback deletes the new file. The exit code is
  // the same 30 as when an old one was restored.
  EXPECT_EQ(result.exitCode, 30);
  EXPECT_FALSE(QFile::exists(box.etc(QStringLiteral("xray/config.json"))));
}

TEST_F(DeploymentScriptsSandbox, InspectionOutputParsesAndRestores) {
  ScriptSandbox box;
  auto result = box.run(DeploymentCommands::inspection());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "ZELK_REMOTE_V1\nmissing\n");

  DeploymentServer server = readyServer();
  server.links = {makeLink(DeploymentProtocol::vless, QStringLiteral("v1")),
                  makeLink(DeploymentProtocol::http, QStringLiteral("p1"), 8080)};
  const QByteArray config = QByteArray::fromStdString(buildDeploymentConfig(server));
  ASSERT_EQ(box.run(DeploymentCommands::applyExpected(QStringLiteral("missing")), config).exitCode, 0);
  // The installed configuration stays the same through the loop and only the stubs' answers
  // differ, so the state changes while the digest, the text and the restored links must not.
  for (const auto& [knob, state] :
       {std::pair{"STUB_ACTIVE=1", "active"}, std::pair{"STUB_ACTIVE=0", "inactive"},
        std::pair{"STUB_XRAY_REFUSES=1", "invalid"}}) {
    result = box.run(DeploymentCommands::inspection(), {}, {QString::fromLatin1(knob)});
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    const DeploymentRemoteSnapshot snapshot = DeploymentRemoteSnapshot::parse(result.output.toStdString());
    EXPECT_EQ(snapshot.state, state);
    EXPECT_EQ(snapshot.configSha256, digestOf(config));
    EXPECT_EQ(snapshot.config, config.toStdString());
    EXPECT_EQ(snapshot.tlsMode, "");
    EXPECT_EQ(snapshot.restore(readyServer()).links.size(), 2u);
  }

  QFile file(box.etc(QStringLiteral("xray/config.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // This makes 2,097,153 bytes, one more than 2 MiB. The file is written from outside through the
  // test's own folder, which the next run mounts again.
  file.write(QByteArray(2 * 1024 * 1024 + 1, ' '));
  file.close();
  result = box.run(DeploymentCommands::inspection());
  EXPECT_EQ(result.exitCode, 32);
  EXPECT_EQ(result.output, "Deployment configuration is too large\n");
}

}  // namespace
}  // namespace zelk
