#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>

#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "tests/features/deployment/services/deployment_pki.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/features/deployment/support/deployment_remote_fixture.h"
#include "tests/support/ci_skips.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_sshd.h"

namespace zelk {
namespace {

using deploymenttest::LocalHttpServer;
using deploymenttest::operationError;
using deploymenttest::Pki;
using deploymenttest::RemoteServer;
using deploymenttest::ScriptSandbox;
using test::TestSshd;

// A loaded machine can stretch the real server's key exchanges to tens of
// seconds; only a failing run waits this long.
constexpr int kRemoteWaitMs = 240000;

constexpr char kInstaller[] =
    "#!/bin/bash\n"
    "set -eu\n"
    "[ \"$1\" = install ]\n"
    "cp \"$SANDBOX/xray-release\" /usr/local/bin/xray\n"
    "chmod 755 /usr/local/bin/xray\n";

// The deployment service over the real SSH client, logging in with a password
// to an OpenSSH server whose every session runs inside the scripts' fake root:
// the server is checked, then Xray is installed from a local HTTPS address,
// configured and started, and its port opened.
class DeploymentRemoteEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    const QString reason = TestSshd::unavailableReason();
    if (!reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
    if (!ScriptSandbox::available())
      ZELK_SKIP_OR_FAIL_IN_CI("unshare cannot make a private mount namespace here");
  }
};

TEST_F(DeploymentRemoteEndToEnd, PasswordServerIsCheckedThenDeployedToReady) {
  RemoteServer remote;
  ScriptSandbox& box = remote.box;
  box.removeStub(QStringLiteral("xray"));  // only the installer brings it
  {
    QFile release(box.path(QStringLiteral("xray-release")));
    ASSERT_TRUE(release.open(QIODevice::WriteOnly));
    release.write(deploymenttest::kXrayRelease);
  }

  // The installer comes over HTTPS, its certificate trusted by the sandbox's curl only.
  Pki pki;
  pki.selfSigned(QStringLiteral("installer"), QStringLiteral("IP:127.0.0.1"));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(QSslCertificate(pki.read(QStringLiteral("installer.crt")).toUtf8()));
  tls.setPrivateKey(QSslKey(pki.read(QStringLiteral("installer.key")).toUtf8(), QSsl::Ec));
  LocalHttpServer installer(kInstaller, tls);
  const QString installerDigest = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray(kInstaller), QCryptographicHash::Sha256).toHex());

  ASSERT_EQ(remote.start({QStringLiteral("CURL_CA_BUNDLE=") + pki.path(QStringLiteral("installer.crt"))}),
            "");
  const TestSshd& sshd = remote.sshd;
  const TestSshd::Options& login = remote.login;

  std::optional<QString> store;
  DeploymentServiceOptions options;
  options.installer = [&] { return DeploymentInstallerSource{installer.url(), installerDigest}; };
  DeploymentService service([&] { return SharedResult<std::optional<QString>>::completed(store); },
                            [&](const QString& text) {
                              store = text;
                              return SharedResult<>::completed();
                            },
                            options);
  ASSERT_TRUE(test::settle(service.load()));

  DeploymentServer server = remote.record();
  server.id = deploymentRandomUuid();
  SharedResult<> saving = service.save(server);
  ASSERT_TRUE(test::settle(saving));
  ASSERT_EQ(operationError(saving), "");

  // The check logs in, pins the host key it saw and finds nothing deployed:
  // the page says "SSH check passed; no deployment found" for such a record.
  SharedResult<> checking = service.test(server.id);
  ASSERT_TRUE(test::settle(checking, kRemoteWaitMs));
  ASSERT_EQ(operationError(checking), "") << sshd.log().right(3000).toStdString();
  DeploymentServer checked = service.server(server.id);
  const QString hostKey = sshd.hostKeyFingerprint();
  ASSERT_FALSE(hostKey.isEmpty());
  EXPECT_EQ(checked.fingerprint, hostKey);
  EXPECT_FALSE(checked.isReady());
  EXPECT_FALSE(checked.remoteDetected);
  EXPECT_EQ(checked.lastError, "");
  EXPECT_TRUE(checked.log.contains(QStringLiteral("SSH host key trusted on first use: ") + hostKey));
  EXPECT_TRUE(checked.log.contains(QStringLiteral("SSH OK · Linux x86_64\n")));
  EXPECT_TRUE(checked.log.contains(QStringLiteral("Xray: missing · 0 links\n")));

  SharedResult<> deploying = service.deploy(server.id);
  ASSERT_TRUE(test::settle(deploying, kRemoteWaitMs));
  ASSERT_EQ(operationError(deploying), "")
      << service.server(server.id).log.toStdString() << box.log().toStdString();
  const DeploymentServer deployed = service.server(server.id);
  EXPECT_EQ(deployed.status, "ready");
  EXPECT_TRUE(deployed.isReady());
  EXPECT_EQ(deployed.fingerprint, hostKey);
  EXPECT_EQ(deployed.privateKey.size(), 43);
  EXPECT_EQ(deployed.publicKey.size(), 43);
  // The key was already pinned: the deployment connects without trusting anew.
  EXPECT_FALSE(deployed.log.contains(QStringLiteral("trusted on first use")));
  QStringList steps;
  for (const QString& line : deployed.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) steps << line.mid(9);
  EXPECT_EQ(steps,
            QStringList({QStringLiteral("Connecting SSH"), QStringLiteral("[1/5] Installing dependencies"),
                         QStringLiteral("[2/5] Installing Xray"), QStringLiteral("[3/5] Generating keys"),
                         QStringLiteral("[4/5] Applying and validating configuration"),
                         QStringLiteral("[5/5] Opening node ports"),
                         QStringLiteral("Ready; allow node ports in your cloud firewall")}));
  EXPECT_EQ(installer.requests(), 1);

  // What the server now holds: the applied document, private to root, with
  // the Reality listener on the server's port; the service started; the port open.
  const QString calls = box.log();
  for (const char* call :
       {"apt-get update -y\n", "apt-get install -y bash curl ca-certificates unzip openssl\n",
        "systemctl enable --quiet xray\n", "systemctl restart xray\n", "ufw allow 443/tcp\n"})
    EXPECT_TRUE(calls.contains(QLatin1String(call))) << call << "\n" << calls.toStdString();
  const QString config = box.etc(QStringLiteral("xray/config.json"));
  struct stat status {};
  ASSERT_EQ(::stat(QFile::encodeName(config).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  QFile file(config);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto document = nlohmann::ordered_json::parse(file.readAll().toStdString());
  bool reality = false;
  for (const auto& inbound : document.at("inbounds")) {
    if (inbound.value("port", 0) == 443 &&
        inbound.dump().find(deployed.privateKey.toStdString()) != std::string::npos)
      reality = true;
  }
  EXPECT_TRUE(reality) << document.dump(2);

  // A later check reads the deployment back from the server: detected and
  // ready, with the keys the server holds (the page's "Deployment detected").
  SharedResult<> rechecking = service.test(server.id);
  ASSERT_TRUE(test::settle(rechecking, kRemoteWaitMs));
  ASSERT_EQ(operationError(rechecking), "");
  const DeploymentServer rechecked = service.server(server.id);
  EXPECT_TRUE(rechecked.isReady());
  EXPECT_TRUE(rechecked.remoteDetected);
  EXPECT_EQ(rechecked.privateKey, deployed.privateKey);
  EXPECT_TRUE(rechecked.log.endsWith(QStringLiteral("Xray: active · 0 links\n")));

  // What is stored is what is shown; no password reached the log or the server's calls.
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(readStoredDeploymentServers(store->toStdString()), service.servers());
  EXPECT_FALSE(rechecked.log.contains(login.password));
  EXPECT_FALSE(calls.contains(login.password));
}

// This computer's sharing entry is put on a deployed server once, over real
// SSH: the first preparation writes it and opens its port; a second one finds
// it in place and writes nothing; a core older than the sharing routes need is
// refused before anything changes.
TEST_F(DeploymentRemoteEndToEnd, SharingIsPreparedOnceAndRefusedOnAnOldCore) {
  RemoteServer remote;
  if (const QString reason = remote.start(); !reason.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(reason.toStdString());
  DeploymentServer server = remote.deploy(remote.record());
  server.fingerprint = remote.sshd.hostKeyFingerprint();
  std::optional<QString> store = QString::fromStdString(writeStoredDeploymentServers({server}));
  DeploymentService service([&] { return SharedResult<std::optional<QString>>::completed(store); },
                            [&](const QString& text) {
                              store = text;
                              return SharedResult<>::completed();
                            });
  ASSERT_TRUE(test::settle(service.load()));
  const QString account = deploymentRandomUuid();

  SharedResult<DeploymentNetworkShare> first =
      service.prepareSharing(server.id, QStringLiteral("device-1"), QStringLiteral("home"), account);
  ASSERT_TRUE(test::settle(first, kRemoteWaitMs));
  ASSERT_FALSE(first.isFailed()) << service.server(server.id).lastError.toStdString()
                                 << remote.box.log().toStdString();
  const DeploymentNetworkShare entry = first.get();
  EXPECT_EQ(entry.deviceId, "device-1");
  EXPECT_EQ(entry.uuid, account);
  EXPECT_GT(entry.port, 0);
  QString calls = remote.takeCalls();
  for (const QString& call :
       {QStringLiteral("systemctl restart xray\n"), QStringLiteral("ufw allow %1/tcp\n").arg(entry.port)})
    EXPECT_TRUE(calls.contains(call)) << call.toStdString() << calls.toStdString();
  EXPECT_FALSE(calls.contains(QStringLiteral("/udp"))) << calls.toStdString();
  const std::string written = remote.config().dump();
  EXPECT_NE(written.find(account.toStdString()), std::string::npos);
  EXPECT_NE(written.find(entry.outboundTag().toStdString()), std::string::npos);
  ASSERT_EQ(service.server(server.id).networkShares.size(), 1u);
  EXPECT_EQ(service.server(server.id).networkShares.front(), entry);

  // Again for the same device: the entry in place is the answer; nothing is written.
  SharedResult<DeploymentNetworkShare> second = service.prepareSharing(
      server.id, QStringLiteral("device-1"), QStringLiteral("home"), deploymentRandomUuid());
  ASSERT_TRUE(test::settle(second, kRemoteWaitMs));
  ASSERT_FALSE(second.isFailed()) << service.server(server.id).lastError.toStdString();
  EXPECT_EQ(second.get(), entry);
  calls = remote.takeCalls();
  EXPECT_FALSE(calls.contains(QStringLiteral("systemctl restart"))) << calls.toStdString();
  EXPECT_FALSE(calls.contains(QStringLiteral("ufw"))) << calls.toStdString();
  EXPECT_EQ(remote.config().dump(), written);

  // A core of 26.3.26 cannot carry the sharing routes.
  {
    QFile version(remote.box.path(QStringLiteral("xray-version")));
    ASSERT_TRUE(version.open(QIODevice::WriteOnly));
    version.write("26.3.26");
  }
  SharedResult<DeploymentNetworkShare> old = service.prepareSharing(
      server.id, QStringLiteral("device-2"), QStringLiteral("laptop"), deploymentRandomUuid());
  ASSERT_TRUE(test::settle(old, kRemoteWaitMs));
  // The stored error is the failure's text form, as every operation stores it.
  const QString refusal =
      QStringLiteral("Bad state: Sharing requires Xray 26.3.27 or later. Redeploy to update the core.");
  EXPECT_EQ(operationError(old), refusal);
  EXPECT_EQ(service.server(server.id).lastError, refusal);
  EXPECT_EQ(remote.config().dump(), written);
  EXPECT_FALSE(remote.takeCalls().contains(QStringLiteral("systemctl restart")));

  // The stored list is memory's; the password and the account are in no log.
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(readStoredDeploymentServers(store->toStdString()), service.servers());
  for (const QString& log : {remote.box.log(), remote.sshd.log(), service.server(server.id).log}) {
    EXPECT_FALSE(log.contains(remote.login.password));
    EXPECT_FALSE(log.contains(account));
  }
}

}  // namespace
}  // namespace zelk
