// Every page of the shell, filled as a user's would be (two hundred nodes,
// long and right-to-left names), in four languages at three window sizes:
// the window takes each size, each text fits its place or is cut with its
// whole self in its tooltip, no two siblings lie over each other and no
// content is wider than its view.
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QRegularExpression>

#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/toolkit_language.h"
#include "tests/app/shell/filled_shell_fixture.h"
#include "tests/support/layout_check.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

// Names a subscription really brings: long ones, right-to-left ones, mixed.
QString fillName(int i) {
  switch (i % 5) {
    case 0:
      return QStringLiteral("Hong Kong IPLC Premium %1 | Netflix Disney+ HBO | x2.5").arg(i);
    case 1:
      return QStringLiteral(
                 "\u0639\u0642\u062F\u0629 \u0633\u0631\u064A\u0639\u0629 %1 \u0641\u064A "
                 "\u062F\u0628\u064A")
          .arg(i);
    case 2:
      return QStringLiteral("\u9999\u6E2F\u4E13\u7EBF %1 \u6D41\u5A92\u4F53\u89E3\u9501").arg(i);
    case 3:
      return QStringLiteral("DE-Frankfurt-%1").arg(i);
    default:
      return QStringLiteral("%1").arg(i);
  }
}

// A node as the stores hold it after tests and look-ups: every displayed
// status, protocol kinds, countries, risk scores, traffic and expiry.
Node fillNode(int i) {
  Node node;
  node.id = i;
  node.name = fillName(i);
  const NodeProtocol protocols[] = {NodeProtocol::vlessReality, NodeProtocol::trojan,
                                    NodeProtocol::vmess,        NodeProtocol::hysteria2,
                                    NodeProtocol::shadowsocks,  NodeProtocol::socks5};
  node.protocol = protocols[i % 6];
  node.server = i % 7 == 0
                    ? QStringLiteral("very-long-host-name-of-a-provider-%1.edge.example-cdn.net").arg(i)
                    : QStringLiteral("10.%1.%2.1").arg(i / 200).arg(i % 200);
  node.port = 10000 + i;
  node.link = QStringLiteral("socks5://10.%1.%2.1:%3#n%4").arg(i / 200).arg(i % 200).arg(10000 + i).arg(i);
  const char* countries[] = {"HK", "JP", "US", "DE", "SG", "AE", ""};
  node.country = QString::fromLatin1(countries[i % 7]);
  const NodeIpType ipTypes[] = {NodeIpType::home, NodeIpType::idc, NodeIpType::iplc, NodeIpType::unknown};
  node.ipType = ipTypes[i % 4];
  if (i % 3 != 0) node.riskScore = (i * 37) % 100;
  // Every displayed status: active (tested), unreachable (failed), unknown
  // (never tested), expired and disabled.
  switch (i % 5) {
    case 0:
      node.pingLatencyMs = 20 + i;
      node.latencyMs = 100 + i * 7;
      break;
    case 1:
      node.pingLatencyMs = 0;
      node.latencyMs = 0;
      break;
    case 2:
      break;
    case 3:
      node.status = NodeStatus::expired;
      node.latencyMs = 1500 + i;
      break;
    default:
      node.status = NodeStatus::disabled;
      node.pingLatencyMs = 9999;
      break;
  }
  if (i % 4 == 0) {
    node.monthlyLimit = std::int64_t(1) << 40;
    node.monthlyUsed = (std::int64_t(i) << 33);
    node.expiresAt = WallTime(std::chrono::milliseconds(1893456000000LL + i * 86400000LL));
  }
  return node;
}

class LayoutWalk : public test::FilledShellFixture {
 protected:
  void SetUp() override {
    FilledShellFixture::SetUp();
    fill();
  }
  void TearDown() override {
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    applyToolkitLanguage(QStringLiteral("en"));
    FilledShellFixture::TearDown();
  }

  // Two hundred nodes: a hundred own, the rest in two subscriptions; groups,
  // custom policies with rules, per-application rules and servers, all with
  // long, right-to-left and Chinese names.
  void fill() {
    std::vector<Node> nodes;
    for (int i = 1; i <= 200; ++i) nodes.push_back(fillNode(i));
    const auto ids = [](int from, int to) {
      std::vector<std::int64_t> list;
      for (int i = from; i <= to; ++i) list.push_back(i);
      return list;
    };
    const std::vector<Json> subscriptions = {
        {{"id", 1},
         {"name", fillName(10).toStdString() + " | Subscription"},
         {"url", "http://127.0.0.1:9/subscribe?token=0123456789abcdef0123456789abcdef"},
         {"auto_update_interval", 21600},
         {"node_ids", ids(101, 180)},
         {"updated_at", "2026-03-07T01:05:00Z"}},
        {{"id", 2},
         {"name", fillName(11).toStdString()},
         {"url", "http://127.0.0.1:9/rtl"},
         {"auto_update_interval", 21600},
         {"node_ids", ids(181, 200)}},
    };
    storeNodes(nodes, subscriptions);

    std::vector<NodeGroup> groups;
    for (int g = 0; g < 4; ++g) {
      NodeGroup group;
      group.id = g + 1;
      group.name = fillName(20 + g) + QStringLiteral(" group");
      group.strategy = static_cast<NodeGroupStrategy>(g % 3);
      for (int i = 1 + g; i <= 200; i += 9) group.nodeIds.push_back(i);
      groups.push_back(group);
    }
    storeGroups(groups);

    std::vector<Policy> policies;
    for (int p = 0; p < 3; ++p) {
      Policy policy;
      policy.id = 1001 + p;
      policy.name = fillName(30 + p) + QStringLiteral(" routing");
      policy.description =
          fillName(40 + p) + QStringLiteral(": streaming through the proxy, the rest direct");
      policy.emoji = QString::fromUtf8("🌍");
      const struct {
        RuleType type;
        const char* value;
      } kinds[] = {
          {RuleType::domain, "very-long-subdomain-name-%1.streaming-service-content-delivery.example.com"},
          {RuleType::geosite, "geolocation-!cn"},
          {RuleType::ip, "203.0.%1.0/24"},
          {RuleType::process, "VeryLongProcessNameOfAGameLauncher%1.exe"},
          {RuleType::geoip, "CN"},
      };
      for (int r = 0; r < 24; ++r) {
        const auto& kind = kinds[r % 5];
        QString value = QString::fromLatin1(kind.value);
        if (value.contains(QLatin1String("%1"))) value = value.arg(r);
        policy.rules.push_back(Rule(kind.type, value, static_cast<RuleAction>(r % 3)));
      }
      policy.rules.push_back(Rule(RuleType::match, QString(), RuleAction::direct));
      policies.push_back(policy);
    }
    storePolicies(policies);

    std::vector<ProcessRule> rules;
    for (int r = 0; r < 8; ++r) {
      const bool path = r % 2 == 1;
      const QString app = fillName(50 + r) + QStringLiteral(" Helper");
      rules.emplace_back(app, path ? RuleMatchType::processPath : RuleMatchType::processName,
                         path ? QStringLiteral("C:\\Program Files\\Very Long Vendor Name\\") + app +
                                    QStringLiteral("\\bin\\app.exe")
                              : QStringLiteral("app%1.exe").arg(r),
                         static_cast<process_rules::RuleAction>(r % 3),
                         r % 3 == 0 ? std::optional<QString>(fillName(r)) : std::nullopt, std::nullopt,
                         std::nullopt, r % 4 != 3, QStringLiteral("rule%1").arg(r), r);
    }
    storeProcessRules(rules);

    std::vector<DeploymentServer> servers;
    for (int d = 0; d < 3; ++d) {
      DeploymentServer server;
      server.id = QStringLiteral("server%1").arg(d);
      server.name = fillName(60 + d) + QStringLiteral(" server");
      server.host = QStringLiteral("very-long-host-name-of-a-provider-%1.example-cloud.net").arg(d);
      server.username = QStringLiteral("root");
      server.password = QStringLiteral("secret");
      servers.push_back(server);
    }
    storeDeploymentServers(servers);
  }
};

TEST_F(LayoutWalk, EveryPageFitsInEveryLanguageAndSize) {
  Router& router = routerProvider(services);
  DesktopShell shell(services, router);
  showAndSettle(shell, {1280, 800});
  const QSize sizes[] = {{1000, 700}, {1280, 800}, {1600, 900}};
  QStringList faults;
  QElapsedTimer clock;
  clock.start();
  for (const char* language : {"en", "zh", "ar", "de"}) {
    AppI18n::setActiveLanguage(QString::fromLatin1(language));
    applyToolkitLanguage(QString::fromLatin1(language));
    for (const QString& location : walkLocations(router)) {
      ASSERT_TRUE(test::settle(router.go(location))) << location.toStdString();
      // The page fades in over the one it replaces: it is walked once the
      // fade has run its course, and then it is whole.
      finishPageFade(shell);
      ASSERT_NE(shell.currentPage(), nullptr) << location.toStdString();
      const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(shell.currentPage()->graphicsEffect());
      if (shell.currentPage()->graphicsEffect() != nullptr && (fade == nullptr || fade->opacity() < 1.0))
        faults << location + QStringLiteral(" stays faded after its transition");
      for (const QSize& size : sizes) {
        shell.resize(size);
        test::drainEvents();
        const QString where = QStringLiteral("%1 %2 %3x%4")
                                  .arg(location, QString::fromLatin1(language))
                                  .arg(size.width())
                                  .arg(size.height());
        // The program's window has the size it is given and cannot be
        // resized: content that needs more is cut off at its edge.
        if (shell.size() != size)
          faults << where + QStringLiteral(": the page needs a window of at least %1x%2")
                                .arg(shell.minimumSizeHint().width())
                                .arg(shell.minimumSizeHint().height());
        faults << test::layoutFaults(&shell, where);
      }
      if (location.startsWith(QLatin1String("/nodes")) || location == QLatin1String("/node-groups")) {
        test::ShellFixture::saveScreenshot(
            shell,
            QStringLiteral("layout_walk") +
                QString(location).replace(QRegularExpression(QStringLiteral("[/?=]")), QStringLiteral("_")) +
                QLatin1Char('_') + QString::fromLatin1(language));
      }
    }
  }
  faults.removeDuplicates();
  EXPECT_TRUE(faults.isEmpty()) << faults.size() << " findings:\n"
                                << faults.join(QLatin1Char('\n')).toStdString();
  RecordProperty("walk_ms", int(clock.elapsed()));
}

}  // namespace
}  // namespace zelk
