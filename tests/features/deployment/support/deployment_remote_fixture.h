#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_server.h"
#include "features/deployment/services/deployment_config.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/features/deployment/support/deployment_script_sandbox.h"
#include "tests/support/test_sshd.h"

namespace zelk::deploymenttest {

// What the release installer puts on the server: an Xray that accepts every
// document, reports a version (26.3.27, or the one in $SANDBOX/xray-version)
// and makes X25519 keys with openssl.
inline constexpr char kXrayRelease[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  version) v=26.3.27; [ ! -f \"$SANDBOX/xray-version\" ] || v=$(cat \"$SANDBOX/xray-version\")\n"
    "    echo \"Xray $v (stub)\" ;;\n"
    "  run) echo \"xray $*\" >>\"$STUB_LOG\" ;;\n"
    "  x25519)\n"
    "    echo 'xray x25519' >>\"$STUB_LOG\"\n"
    "    key=$(mktemp)\n"
    "    openssl genpkey -algorithm X25519 -out \"$key\"\n"
    "    printf 'PrivateKey: %s\\n' \"$(openssl pkey -in \"$key\" -outform DER | tail -c 32 | base64 | tr "
    "'+/' '-_' | tr -d '=\\n')\"\n"
    "    printf 'Password: %s\\n' \"$(openssl pkey -in \"$key\" -pubout -outform DER | tail -c 32 | base64 | "
    "tr '+/' '-_' | tr -d '=\\n')\"\n"
    "    rm -f \"$key\" ;;\n"
    "esac\n";

// A Linux server reached over real SSH with a password: an OpenSSH server
// whose every session runs in the scripts' fake root, where the firewall and
// package tools are stubs that record their calls.
class RemoteServer {
 public:
  // Empty when the server runs; otherwise why it cannot here (skip then).
  QString start(const QStringList& knobs = {}) {
    if (const QString reason = prepare(knobs); !reason.isEmpty()) return reason;
    return launch();
  }

  // The stubs and the log-in without sshd, for a test that starts it where it
  // wants it (another address or network namespace) with `launch`.
  QString prepare(const QStringList& knobs = {}) {
    if (const QString reason = test::TestSshd::unavailableReason(); !reason.isEmpty()) return reason;
    if (!ScriptSandbox::available())
      return QStringLiteral("unshare cannot make a private mount namespace here");
    box.stub(QStringLiteral("apt-get"), "#!/bin/sh\necho \"apt-get $*\" >>\"$STUB_LOG\"\n");
    box.stub(QStringLiteral("ufw"), "#!/bin/sh\necho \"ufw $*\" >>\"$STUB_LOG\"\n");
    login.login = test::TestSshd::Login::password;
    login.password = QStringLiteral("pw-7Qx'2 zelk");
    login.forceCommand = box.sessionCommand(knobs);
    return {};
  }

  QString launch() {
    if (!sshd.start(login)) {
      ADD_FAILURE() << sshd.error().toStdString();
      return QStringLiteral("sshd did not start");
    }
    return {};
  }

  // A server record that logs in to it; nothing deployed, no host key pinned.
  DeploymentServer record() const {
    DeploymentServer server;
    server.id = QStringLiteral("5c1e0d2a-7b3f-4e6a-9d8c-2f1e0a9b8c7d");
    server.name = QStringLiteral("Sandbox");
    server.host = QStringLiteral("127.0.0.1");
    server.sshPort = sshd.port();
    server.username = sshd.user();
    server.authMethod = DeploymentAuthMethod::password;
    server.password = login.password;
    server.port = 443;
    server.sni = QStringLiteral("www.example.com");
    return server;
  }

  // The server as a finished deployment leaves it: Xray installed, the
  // document of `server` applied, private to root. Returns the stored record
  // such a deployment leaves.
  DeploymentServer deploy(DeploymentServer server) {
    const DeploymentServer keys = readyServer();
    server.privateKey = keys.privateKey;
    server.publicKey = keys.publicKey;
    server.shortId = keys.shortId;
    server.status = QStringLiteral("ready");
    box.stub(QStringLiteral("xray"), kXrayRelease);
    QDir().mkpath(box.etc(QStringLiteral("xray")));
    QFile file(configPath());
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(buildDeploymentConfig(server)));
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return server;
  }

  QString configPath() const { return box.etc(QStringLiteral("xray/config.json")); }
  nlohmann::ordered_json config() const {
    QFile file(configPath());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return nlohmann::ordered_json::parse(file.readAll().toStdString(), nullptr, false);
  }
  // The inbound of that protocol listening on `port`, null when there is none.
  nlohmann::ordered_json inbound(int port, const QString& protocol) const {
    const nlohmann::ordered_json document = config();
    if (!document.contains("inbounds")) return nullptr;
    for (const auto& entry : document.at("inbounds"))
      if (entry.value("port", 0) == port && entry.value("protocol", "") == protocol.toStdString())
        return entry;
    return nullptr;
  }
  // Calls the stubs recorded since the last `takeCalls`.
  QString takeCalls() {
    const QString all = box.log();
    const QString fresh = all.mid(m_callsSeen);
    m_callsSeen = int(all.size());
    return fresh;
  }

  ScriptSandbox box;
  test::TestSshd sshd;
  test::TestSshd::Options login;

 private:
  int m_callsSeen = 0;
};

}  // namespace zelk::deploymenttest
