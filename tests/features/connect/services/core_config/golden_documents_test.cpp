#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "config_fixtures.h"
#include "tests/support/ci_skips.h"
#include "tests/support/test_env.h"

using namespace zelk;
using namespace zelk::test;

namespace {

QString goldenPath(const char* name) {
  return test::sourceDir() + QStringLiteral("/tests/features/connect/services/core_config/data/") +
         QString::fromLatin1(name);
}

// Three nodes (one without a name), two groups with one selected behind a
// front proxy, LAN sharing, TUN, a secret, a policy with every kind of rule
// and per-application rules.
YamlBuildInputs fullInputs() {
  YamlBuildInputs in = baseInputs();
  Node hk = socksNode(1, QStringLiteral("香港 01"));
  Node blank = socksNode(2, QStringLiteral("  "));
  blank.link = QStringLiteral("http://user:pw@127.0.0.1:10002");
  Node us = socksNode(3, QStringLiteral("US"));
  us.link = QStringLiteral("trojan://secret@127.0.0.1:10003?sni=example.com#US");
  in.nodes = {hk, blank, us};
  in.nodeGroups = {group(10, QStringLiteral("Asia"), {1, 2}, NodeGroupStrategy::leastPing),
                   group(11, QStringLiteral("Spread"), {1, 3}, NodeGroupStrategy::loadBalance)};
  in.selectedNodeGroup = in.nodeGroups[0];
  in.frontProxyNodeId = 3;
  in.tunEnabled = true;
  in.controllerSecret = QStringLiteral("Y29udHJvbGxlci1zZWNyZXQtZm9yLXRoZS1nb2xkZW4=");
  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("10.255.255.77"));
  in.processRoutingEnabled = true;
  in.processRules = {
      ProcessRule(QStringLiteral("Chrome"), RuleMatchType::processName, QStringLiteral("chrome.exe"),
                  process_rules::RuleAction::proxy, QStringLiteral("Spread")),
      ProcessRule(QStringLiteral("Game"), RuleMatchType::processPath, QStringLiteral("C:\\Games\\game.exe"),
                  process_rules::RuleAction::direct),
  };
  in.policy = policyOf({
      rule(RuleType::geosite, "private", RuleAction::direct),
      rule(RuleType::geosite, "category-ads-all", RuleAction::block),
      rule(RuleType::geoip, "telegram", RuleAction::proxy),
      rule(RuleType::domain, "*.example.com,keyword:video", RuleAction::proxy, RuleDnsMode::foreign),
      rule(RuleType::ip, "203.0.113.9,2001:db8::/32", RuleAction::direct, RuleDnsMode::automatic,
           RuleNetwork::udp, "443"),
      rule(RuleType::process, "backup.exe", RuleAction::direct),
      rule(RuleType::match, {}, RuleAction::proxy),
  });
  return in;
}

// One node, nothing optional.
YamlBuildInputs minimalInputs() {
  YamlBuildInputs in = baseInputs();
  in.nodes = {socksNode(1, QStringLiteral("Only"))};
  in.selectedNodeId = 1;
  in.policy = policyOf({});
  return in;
}

struct Golden {
  const char* file;
  YamlBuildInputs (*inputs)();
};

const Golden kGoldens[] = {{"config_full.yaml", &fullInputs}, {"config_minimal.yaml", &minimalInputs}};

QString readText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace

TEST(GoldenDocuments, BuildByteForByte) {
  for (const Golden& golden : kGoldens) {
    SCOPED_TRACE(golden.file);
    const std::string text = YamlBuilder::build(golden.inputs());
    if (qEnvironmentVariableIsSet("ZELK_WRITE_GOLDEN")) {
      QFile out(goldenPath(golden.file));
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(text.data(), static_cast<qint64>(text.size()));
    }
    const QString expected = readText(goldenPath(golden.file));
    ASSERT_FALSE(expected.isEmpty()) << "missing " << goldenPath(golden.file).toStdString();
    EXPECT_EQ(text, expected.toStdString());
  }
}

// Our core program must take every golden document: a key it refuses or a rule
// target it cannot find would keep the real core from starting too.
TEST(GoldenDocuments, CoreProgramLoadsThem) {
  const QString core = test::binDir() + QStringLiteral("/mihomo");
  if (!QFileInfo(core).isExecutable()) ZELK_SKIP_OR_FAIL_IN_CI("no core program at " + core.toStdString());
  for (const Golden& golden : kGoldens) {
    SCOPED_TRACE(golden.file);
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(goldenPath(golden.file), dir.filePath(QStringLiteral("config.yaml"))));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(core, {QStringLiteral("-d"), dir.path(), QStringLiteral("-f"),
                         dir.filePath(QStringLiteral("config.yaml"))});
    ASSERT_TRUE(process.waitForStarted(10000));
    QByteArray output;
    QDeadlineTimer deadline(15000);
    while (!output.contains("Initial configuration complete") && process.state() == QProcess::Running &&
           !deadline.hasExpired()) {
      process.waitForReadyRead(200);
      output += process.readAll();
    }
    output += process.readAll();
    process.terminate();
    process.waitForFinished(10000);
    EXPECT_TRUE(output.contains("Initial configuration complete")) << output.toStdString();
    EXPECT_FALSE(output.contains("Parse config error")) << output.toStdString();
  }
}
