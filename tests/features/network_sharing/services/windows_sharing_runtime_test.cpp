#include <gtest/gtest.h>

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/network_sharing/services/sharing_documents.h"
#include "features/network_sharing/services/sharing_health_server.h"
#include "features/network_sharing/services/sharing_resolver_settings.h"
#include "features/network_sharing/services/windows_sharing_runtime.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/features/network_sharing/support/sharing_fakes.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using sharingtest::sharedServer;

const SharingNetwork kDual{"eth0", "eth0|192.168.8.1", true, true};
const SharingNetwork kIpv4Only{"eth0", "eth0|192.168.8.1", true, false};
const SharingNetwork kIpv6Only{"eth0", "eth0|fe80::1", false, true};

Json sharingGolden(const char* name) {
  QFile file(QStringLiteral(ZELK_SOURCE_DIR "/tests/features/network_sharing/services/data/") +
             QString::fromUtf8(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return Json::parse(file.readAll().toStdString());
}

TEST(SharingDocuments, TheTunnelDocumentMatchesTheGoldenOne) {
  const DeploymentServer server = sharedServer("s1");
  const Json built =
      buildSharingClientConfig(server, server.networkShares[0], kDual, {"192.168.8.0/24"}, 40001, 40002);
  EXPECT_EQ(built.dump(2), sharingGolden("sharing_client_config.json").dump(2));
  EXPECT_EQ(buildSharingControlConfig(server, kDual, 40003).dump(2),
            sharingGolden("sharing_control_config.json").dump(2));
}

TEST(SharingDocuments, FamiliesAndSubnetsShapeTheDocuments) {
  const DeploymentServer server = sharedServer("s1");
  const SharingResolvers resolvers;
  struct Case {
    const char* name;
    SharingNetwork network;
    QStringList lan;
    const char* tunnelStrategy;
    const char* controlStrategy;
    Json servers;
    size_t rules;
  } cases[] = {
      {"both families, no LAN",
       kDual,
       {},
       "UseIP",
       "UseIPv4",
       Json::array({"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}),
       6},
      {"IPv4 only, LAN",
       kIpv4Only,
       {"10.0.0.0/8", "fd00::/8"},
       "UseIPv4",
       "UseIPv4",
       Json::array({"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}),
       7},
      {"IPv6 only",
       kIpv6Only,
       {},
       "UseIPv6",
       "UseIPv6",
       Json::array({"https://[2606:4700:4700::1111]/dns-query"}),
       6},
  };
  for (const Case& c : cases) {
    const Json tunnel = buildSharingClientConfig(server, server.networkShares[0], c.network, c.lan, 1, 2);
    const Json control = buildSharingControlConfig(server, c.network, 3);
    EXPECT_EQ(tunnel["dns"]["queryStrategy"], c.tunnelStrategy) << c.name;
    EXPECT_EQ(control["dns"]["queryStrategy"], c.controlStrategy) << c.name;
    EXPECT_EQ(tunnel["dns"]["servers"], c.servers) << c.name;
    EXPECT_EQ(control["dns"]["servers"], c.servers) << c.name;
    const Json& rules = tunnel["routing"]["rules"];
    ASSERT_EQ(rules.size(), c.rules) << c.name;
    // The private-range block comes after the allowed subnets and before the rest.
    EXPECT_EQ(rules[c.rules - 2]["outboundTag"], "block") << c.name;
    if (!c.lan.isEmpty()) {
      EXPECT_EQ(rules[4]["ip"], Json::array({"10.0.0.0/8", "fd00::/8"})) << c.name;
    }
  }
}

TEST(SharingDocuments, ThisComputersOwnAddressesAreBlocked) {
  const struct {
    const char* name;
    QString address;
    QString block;  // empty: covered by a private range already
  } cases[] = {
      {"global IPv6", QStringLiteral("2001:db8::5"), QStringLiteral("2001:db8::5/128")},
      {"global IPv6 with a scope", QStringLiteral("2001:db8::6%eth0"), QStringLiteral("2001:db8::6/128")},
      {"public IPv4", QStringLiteral("203.0.113.9"), QStringLiteral("203.0.113.9/32")},
      {"IPv4 in IPv6 form", QStringLiteral("::ffff:198.51.100.4"), QStringLiteral("198.51.100.4/32")},
      {"private IPv4", QStringLiteral("192.168.8.20"), {}},
      {"shared address space", QStringLiteral("100.64.1.1"), {}},
      {"loopback", QStringLiteral("127.0.0.1"), {}},
      {"IPv6 loopback", QStringLiteral("::1"), {}},
      {"link-local IPv6", QStringLiteral("fe80::1%eth0"), {}},
      {"unique local IPv6", QStringLiteral("fd12:3456::1"), {}},
  };
  QList<QHostAddress> all;
  QStringList expected;
  for (const auto& c : cases) {
    const QHostAddress address(c.address);
    ASSERT_FALSE(address.isNull()) << c.name;
    all << address << address;  // every address twice: one entry each
    EXPECT_EQ(sharingLocalAddressBlocks({address}), c.block.isEmpty() ? QStringList() : QStringList{c.block})
        << c.name;
    if (!c.block.isEmpty()) expected << c.block;
  }
  expected.sort();
  EXPECT_EQ(sharingLocalAddressBlocks(all), expected);
  QList<QHostAddress> many;
  for (int i = 0; i < 1000; ++i) many << QHostAddress(QStringLiteral("2001:db8::%1").arg(i, 0, 16));
  EXPECT_EQ(sharingLocalAddressBlocks(many).size(), kSharingLocalAddressMax);

  // In the document they join the private ranges, before the rule that lets the rest out.
  const DeploymentServer server = sharedServer("s1");
  SharingNetwork network = kDual;
  network.localAddresses = expected;
  const Json rules =
      buildSharingClientConfig(server, server.networkShares[0], network, {}, 1, 2)["routing"]["rules"];
  const Json& block = rules[rules.size() - 2];
  ASSERT_EQ(block["outboundTag"], "block");
  const Json& ranges = block["ip"];
  EXPECT_EQ(ranges.front(), "0.0.0.0/8");
  for (const QString& entry : expected)
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), Json(entry.toStdString())), ranges.end())
        << entry.toStdString();
}

// A stand-in for the sharing core, run as its program: it keeps the document
// it was given and then behaves as the script says.
class SharingRuntimeTest : public ::testing::Test {
 protected:
  QString core(const QByteArray& behaviour) {
    const QString path = m_folder.filePath(QStringLiteral("core-%1").arg(++m_cores));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho \"$@\" > '" + m_folder.filePath("args").toUtf8() + "'\ncat > '" +
               m_folder.filePath("config").toUtf8() + "'\n" + behaviour + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  std::unique_ptr<WindowsSharingRuntime> runtime(const QString& executable) {
    return std::make_unique<WindowsSharingRuntime>(
        [this](const std::string& method, engine::ChannelValue argument) {
          hostCalls.push_back({method, argument});
          if (method == "physicalNetwork") return SharedResult<engine::ChannelValue>::completed(physical);
          return SharedResult<engine::ChannelValue>::completed(engine::ChannelValue());
        },
        clock, [this] { return resolvers; }, executable);
  }
  QByteArray seen(const char* name) {
    QFile file(m_folder.filePath(QString::fromUtf8(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  template <typename T>
  T value(SharedResult<T> result) {
    EXPECT_TRUE(test::settle(result));
    return result.get();
  }

  FakeClock clock;
  SharingResolvers resolvers;
  std::vector<std::pair<std::string, engine::ChannelValue>> hostCalls;
  engine::ChannelValue physical = engine::ChannelValue(engine::ChannelMap{
      {engine::ChannelValue(std::string("name")), engine::ChannelValue(std::string("phys0"))},
      {engine::ChannelValue(std::string("signature")),
       engine::ChannelValue(std::string("phys0|192.168.8.1"))},
      {engine::ChannelValue(std::string("ipv4")), engine::ChannelValue(true)},
      {engine::ChannelValue(std::string("ipv6")), engine::ChannelValue(std::string("true"))},
  });
  QTemporaryDir m_folder;
  int m_cores = 0;
};

TEST_F(SharingRuntimeTest, EnableChecksTheCoreAndTellsTheHost) {
  SharedResult<> missing = runtime(m_folder.filePath("absent"))->enable(true);
  ASSERT_TRUE(test::settle(missing));
  ASSERT_TRUE(missing.isFailed());
  EXPECT_TRUE(hostCalls.empty());
  // A Linux user has no Windows package to install.
  try {
    std::rethrow_exception(missing.error());
  } catch (const deployment::DeploymentStateError& error) {
    EXPECT_EQ(
        error.message(),
        "The sharing component (zelk-share) is missing. Reinstall the complete Zelk package for Linux.");
  } catch (...) {
    ADD_FAILURE() << "not a state error";
  }
  EXPECT_FALSE(runtime(m_folder.filePath("absent"))->enable(false).isFailed())
      << "switching off needs no core";
  SharedResult<> present = runtime(core("exit 0"))->enable(true);
  ASSERT_TRUE(test::settle(present));
  EXPECT_FALSE(present.isFailed());
  ASSERT_EQ(hostCalls.size(), 2u);
  EXPECT_EQ(hostCalls[1].first, "setEnabled");
  EXPECT_EQ(hostCalls[1].second, engine::ChannelValue(true));
}

TEST_F(SharingRuntimeTest, ReadsThePhysicalNetwork) {
  const SharingNetwork network = value(runtime(core("exit 0"))->network());
  EXPECT_EQ(network, (SharingNetwork{"phys0", "phys0|192.168.8.1", true, false}))
      << "only a boolean true counts";
  const engine::ChannelValue noName = engine::ChannelValue(
      engine::ChannelMap{{engine::ChannelValue(std::string("name")), engine::ChannelValue(std::int32_t(5))}});
  for (const engine::ChannelValue& reply : {engine::ChannelValue(engine::ChannelMap{}), noName}) {
    physical = reply;
    SharedResult<SharingNetwork> none = runtime(core("exit 0"))->network();
    ASSERT_TRUE(test::settle(none));
    ASSERT_TRUE(none.isFailed());
    EXPECT_THROW(none.get(), deployment::DeploymentStateError);
  }
}

TEST_F(SharingRuntimeTest, OwnAddressesAreReadWithTheNetworkAndChangeItsSignature) {
  auto rt = runtime(core("exit 0"));
  QStringList own = {QStringLiteral("2001:db8::5/128")};
  rt->setLocalAddressSource([&own] { return own; });
  const SharingNetwork first = value(rt->network());
  EXPECT_EQ(first.localAddresses, own);
  own << QStringLiteral("2001:db8::7/128");
  const SharingNetwork second = value(rt->network());
  EXPECT_EQ(second.localAddresses, own);
  EXPECT_NE(second.signature, first.signature) << "a new address restarts the tunnels";
  EXPECT_EQ(value(rt->network()).signature, second.signature);

  // The tunnel started on that network blocks them.
  const DeploymentServer server = sharedServer("s1");
  std::shared_ptr<SharingTunnel> tunnel = value(rt->start(server, server.networkShares[0], second, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !tunnel->alive(); }));
  const Json rules = Json::parse(seen("config").toStdString())["routing"]["rules"];
  const Json& blocked = rules[rules.size() - 2]["ip"];
  EXPECT_EQ(blocked[blocked.size() - 2], "2001:db8::5/128");
  EXPECT_EQ(blocked.back(), "2001:db8::7/128");
}

TEST_F(SharingRuntimeTest, StartsTheCoreWithItsDocumentAndAWatch) {
  const DeploymentServer server = sharedServer("s1");
  auto rt = runtime(core("exec sleep 600"));
  std::shared_ptr<SharingTunnel> tunnel = value(rt->start(server, server.networkShares[0], kDual, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !seen("config").isEmpty(); }));
  EXPECT_EQ(seen("args"), "run -c stdin:\n");
  const Json config = Json::parse(seen("config").toStdString());
  EXPECT_EQ(config["outbounds"][4]["settings"]["id"], server.networkShares[0].uuid.toStdString());
  ASSERT_FALSE(hostCalls.empty());
  EXPECT_EQ(hostCalls.back().first, "watchProcess");
  EXPECT_TRUE(tunnel->alive());

  // A core deaf to termination is killed after the grace period. It says when
  // its trap is set: the first core's files are already there, and a stop
  // before the trap would end it at once.
  const QByteArray deafBehaviour =
      "trap '' TERM; : > '" + m_folder.filePath("deaf").toUtf8() + "'; while :; do sleep 1; done";
  std::shared_ptr<SharingTunnel> deaf =
      value(runtime(core(deafBehaviour))->start(server, server.networkShares[0], kDual, {}));
  ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(m_folder.filePath("deaf")); }));
  SharedResult<> stopping = deaf->stop();
  EXPECT_FALSE(deaf->alive());
  test::drainEvents();
  EXPECT_FALSE(stopping.isDone());
  clock.advance(WindowsSharingRuntime::kStopGrace);
  EXPECT_TRUE(test::settle(stopping));
  EXPECT_FALSE(value(deaf->probe())) << "a stopped tunnel answers false without asking";
  EXPECT_TRUE(test::settle(tunnel->stop()));
}

TEST_F(SharingRuntimeTest, DocumentsNameTheResolversSetWhenTheyAreBuilt) {
  const DeploymentServer server = sharedServer("s1");
  auto rt = runtime(core("exit 0"));
  resolvers.ipv4Primary = QStringLiteral("https://192.0.2.1/dns-query");
  std::shared_ptr<SharingTunnel> tunnel = value(rt->start(server, server.networkShares[0], kIpv4Only, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !tunnel->alive(); }));
  EXPECT_EQ(Json::parse(seen("config").toStdString())["dns"]["servers"],
            Json::array({"https://192.0.2.1/dns-query", "https://8.8.8.8/dns-query"}));
  // Changed between two starts: the next document has the new value.
  resolvers.ipv4Secondary = QStringLiteral("https://192.0.2.2:8443/q");
  SharedResult<std::shared_ptr<DeploymentConnection>> opened =
      SharedResult<std::shared_ptr<DeploymentConnection>>::run(rt->control(server));
  ASSERT_TRUE(test::settle(opened));
  EXPECT_EQ(Json::parse(seen("config").toStdString())["dns"]["servers"],
            Json::array({"https://192.0.2.1/dns-query", "https://192.0.2.2:8443/q"}));
}

TEST(SharingResolverSettingsTest, StoredResolversCountOnlyAsAddressLiteralsOfTheirFamily) {
  BoxStore store;
  test::useBoxFolder(store);
  std::shared_ptr<Box> box = test::openBox(store, QStringLiteral("settings"));
  AppStorage storage(box);
  EXPECT_EQ(SharingResolverSettings::read(storage), SharingResolvers{}) << "nothing stored: the defaults";
  const QString v4 = QString::fromLatin1(SharingResolverSettings::kIpv4PrimaryKey);
  const QString v6 = QString::fromLatin1(SharingResolverSettings::kIpv6Key);
  const struct {
    const char* name;
    QString key;
    BoxValue stored;
    bool used;
  } cases[] = {
      {"IPv4 literal with a port", v4, BoxValue(QStringLiteral(" https://9.9.9.9:5053/dns-query ")), true},
      {"IPv6 literal", v6, BoxValue(QStringLiteral("https://[2620:fe::fe]/dns-query")), true},
      {"a host name", v4, BoxValue(QStringLiteral("https://dns.example/dns-query")), false},
      {"plain http", v4, BoxValue(QStringLiteral("http://9.9.9.9/dns-query")), false},
      {"IPv6 where IPv4 belongs", v4, BoxValue(QStringLiteral("https://[2620:fe::fe]/dns-query")), false},
      {"IPv4 where IPv6 belongs", v6, BoxValue(QStringLiteral("https://9.9.9.9/dns-query")), false},
      {"user information", v4, BoxValue(QStringLiteral("https://a:b@9.9.9.9/dns-query")), false},
      {"a number", v4, BoxValue(std::int64_t{9}), false},
      {"blank", v6, BoxValue(QStringLiteral("  ")), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test::settle(box->put(c.key, c.stored))) << c.name;
    const SharingResolvers read = SharingResolverSettings::read(storage);
    const QString& value = c.key == v4 ? read.ipv4Primary : read.ipv6;
    const QString& fallback = c.key == v4 ? SharingResolvers{}.ipv4Primary : SharingResolvers{}.ipv6;
    EXPECT_EQ(value, c.used ? c.stored.asString().trimmed() : fallback) << c.name;
    EXPECT_EQ(read.ipv4Secondary, SharingResolvers{}.ipv4Secondary) << c.name;
    ASSERT_TRUE(test::settle(box->deleteKey(c.key))) << c.name;
  }
}

TEST_F(SharingRuntimeTest, AnXrayProgramTheUserNamesIsRunWithTheDocument) {
  BoxStore store;
  test::useBoxFolder(store);
  std::shared_ptr<Box> box = test::openBox(store, QStringLiteral("settings"));
  AppStorage storage(box);
  const QString key = QString::fromLatin1(kSharingXraySetting);
  const struct {
    const char* name;
    const char* environment;  // null: unset
    std::optional<BoxValue> stored;
    QString expected;
  } cases[] = {
      {"neither", nullptr, std::nullopt, QString()},
      {"the setting", nullptr, BoxValue(QStringLiteral(" /opt/xray/xray ")),
       QStringLiteral("/opt/xray/xray")},
      {"the environment first", "/usr/local/bin/xray", BoxValue(QStringLiteral("/opt/xray/xray")),
       QStringLiteral("/usr/local/bin/xray")},
      {"a blank environment", "  ", BoxValue(QStringLiteral("/opt/xray/xray")),
       QStringLiteral("/opt/xray/xray")},
      {"a setting of another kind", nullptr, BoxValue(std::int64_t{1}), QString()},
  };
  for (const auto& c : cases) {
    if (c.environment)
      qputenv(kSharingXrayEnvironment, c.environment);
    else
      qunsetenv(kSharingXrayEnvironment);
    if (c.stored)
      ASSERT_TRUE(test::settle(box->put(key, *c.stored))) << c.name;
    else
      ASSERT_TRUE(test::settle(box->deleteKey(key))) << c.name;
    EXPECT_EQ(sharingXrayProgram(storage), c.expected) << c.name;
  }
  qunsetenv(kSharingXrayEnvironment);

  // A stand-in "Xray" gets the command line and the document as they are,
  // Reality included.
  const DeploymentServer server = sharedServer("s1");
  auto xray = runtime(core("exec sleep 600"));
  xray->setXray(true);
  SharedResult<> enabled = xray->enable(true);
  ASSERT_TRUE(test::settle(enabled));
  EXPECT_FALSE(enabled.isFailed());
  std::shared_ptr<SharingTunnel> tunnel = value(xray->start(server, server.networkShares[0], kDual, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !seen("config").isEmpty(); }));
  EXPECT_EQ(seen("args"), "run -c stdin:\n");
  const Json config = Json::parse(seen("config").toStdString());
  EXPECT_EQ(config["outbounds"][4],
            buildSharingClientConfig(server, server.networkShares[0], kDual, {}, 1, 2)["outbounds"][4]);
  EXPECT_EQ(config["outbounds"][4]["streamSettings"]["security"], "reality");
  EXPECT_TRUE(test::settle(tunnel->stop()));

  // One that is not there, or cannot run, is named as such.
  for (const QString& named : {m_folder.filePath("absent"), QStringLiteral("xray")}) {
    auto missing = runtime(named);
    missing->setXray(true);
    SharedResult<> refused = missing->enable(true);
    ASSERT_TRUE(test::settle(refused));
    ASSERT_TRUE(refused.isFailed()) << named.toStdString();
    try {
      std::rethrow_exception(refused.error());
    } catch (const deployment::DeploymentStateError& error) {
      EXPECT_EQ(error.message(), "The Xray program set for network sharing is missing or cannot run.");
    } catch (...) {
      ADD_FAILURE() << "not a state error";
    }
  }
}

TEST_F(SharingRuntimeTest, ACoreThatRefusesItsDocumentRefusesEveryTunnelUntilSwitchedOnAgain) {
  const DeploymentServer server = sharedServer("s1");
  auto rt = runtime(core("exit 78"));
  std::shared_ptr<SharingTunnel> tunnel = value(rt->start(server, server.networkShares[0], kDual, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !tunnel->alive(); }));
  const int started = int(hostCalls.size());
  SharedResult<std::shared_ptr<SharingTunnel>> again = rt->start(server, server.networkShares[0], kDual, {});
  ASSERT_TRUE(test::settle(again));
  ASSERT_TRUE(again.isFailed());
  EXPECT_THROW(again.get(), SharingCoreRefusal);
  EXPECT_EQ(int(hostCalls.size()), started) << "no process was started for it";
  // Another exit code is an ordinary ended tunnel, restarted at the next pass.
  auto other = runtime(core("exit 1"));
  std::shared_ptr<SharingTunnel> ended = value(other->start(server, server.networkShares[0], kDual, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !ended->alive(); }));
  SharedResult<std::shared_ptr<SharingTunnel>> restarted =
      other->start(server, server.networkShares[0], kDual, {});
  ASSERT_TRUE(test::settle(restarted));
  EXPECT_FALSE(restarted.isFailed());
  // Switching sharing on again tries the core afresh.
  ASSERT_TRUE(test::settle(rt->enable(true)));
  SharedResult<std::shared_ptr<SharingTunnel>> afresh = rt->start(server, server.networkShares[0], kDual, {});
  ASSERT_TRUE(test::settle(afresh));
  EXPECT_FALSE(afresh.isFailed());
}

TEST_F(SharingRuntimeTest, AnExitedCoreIsNotAlive) {
  const DeploymentServer server = sharedServer("s1");
  std::shared_ptr<SharingTunnel> tunnel =
      value(runtime(core("exit 0"))->start(server, server.networkShares[0], kDual, {}));
  ASSERT_TRUE(test::waitUntil([&] { return !tunnel->alive(); }));
  EXPECT_FALSE(value(tunnel->probe()));
}

TEST_F(SharingRuntimeTest, TheControlChannelFailsFastWhenTheCoreExits) {
  SharedResult<std::shared_ptr<DeploymentConnection>> opened =
      SharedResult<std::shared_ptr<DeploymentConnection>>::run(
          runtime(core("exit 0"))->control(sharedServer("s1")));
  ASSERT_TRUE(test::settle(opened)) << "no clock moved: it did not wait out the attempts";
  ASSERT_TRUE(opened.isFailed());
  try {
    opened.get();
  } catch (const deployment::DeploymentStateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Cannot start the independent SSH channel"));
  }
  const Json config = Json::parse(seen("config").toStdString());
  EXPECT_EQ(config["inbounds"][0]["settings"]["port"], 22);
  EXPECT_EQ(config["outbounds"][0]["streamSettings"]["sockopt"]["interface"], "phys0");
}

// The health answer, asked directly.
class SharingHealthTest : public ::testing::Test {
 protected:
  QByteArray ask(const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(server.port()));
    EXPECT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(request);
    QByteArray answer;
    test::waitUntil([&] {
      answer += socket.readAll();
      return socket.state() == QAbstractSocket::UnconnectedState;
    });
    return answer + socket.readAll();
  }

  FakeClock clock;
  SharingHealthServer server{QStringLiteral("/abc"), QStringLiteral("token-1"), clock};
  void SetUp() override { ASSERT_TRUE(server.listen()); }
};

TEST_F(SharingHealthTest, AnswersOnlyTheExactRequest) {
  struct Case {
    const char* name;
    QByteArray request;
    QByteArray start;
  } cases[] = {
      {"the path", "GET /abc HTTP/1.1\r\nhost: x.health.zelk.invalid\r\n\r\n", "HTTP/1.1 200 OK"},
      {"another path", "GET /abd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"a query", "GET /abc?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"HEAD", "HEAD /abc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST", "POST /abc HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"garbage", "\x01\x02\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"a 1 MiB head", "GET /abc HTTP/1.1\r\nx: " + QByteArray(1024 * 1024, 'a') + "\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    const QByteArray answer = ask(c.request);
    EXPECT_TRUE(answer.startsWith(c.start)) << c.name << ": " << answer.left(80).toStdString();
    if (c.start.isEmpty()) {
      EXPECT_TRUE(answer.isEmpty()) << c.name;
    }
  }
  const QByteArray ok = ask("GET /abc HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ok.contains("\r\ncache-control: no-store\r\n"));
  EXPECT_TRUE(ok.endsWith("\r\n\r\ntoken-1"));
}

TEST_F(SharingHealthTest, AnIdleConnectionIsClosed) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, quint16(server.port()));
  ASSERT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
  socket.write("GET /abc");
  ASSERT_TRUE(test::waitUntil([&] { return clock.activeTimers() > 0; }));
  clock.advance(SharingHealthServer::kIdleLimit - Millis(1));
  test::drainEvents();
  EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
  clock.advance(Millis(1));
  EXPECT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
}

}  // namespace
}  // namespace zelk
