#include <gtest/gtest.h>

#include "core/storage/box_value.h"
#include "features/nodes/services/node_connection_key.h"
#include "tests/core/api/local_http_server.h"
#include "tests/features/nodes/support/nodes_service_fixture.h"
#include "tests/free_subscriptions/transport/fake_free_server.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using test::LocalHttpServer;
using test::nodeJson;
using test::ServiceRig;
using test::socks;

QByteArray plain(const QStringList& links) { return links.join(QStringLiteral("\r\n")).toUtf8(); }

std::vector<std::int64_t> idsOf(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> ids;
  for (const Node& n : nodes) ids.push_back(n.id);
  return ids;
}

const Node* byId(const std::vector<Node>& nodes, std::int64_t id) {
  for (const Node& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

TEST(NodesServiceTest, ANodesRecordIsTheMapItsJsonDescribes) {
  Node bare;
  Node full;
  full.id = 9'007'199'254'740'993;
  full.name = QStringLiteral("东京 \"01\" <b>");
  full.country = QStringLiteral("JP");
  full.protocol = NodeProtocol::vlessReality;
  full.ipType = NodeIpType::home;
  full.riskScore = 0;
  full.ipInfoSource = QStringLiteral("ippure");
  full.server = QStringLiteral("[::1]");
  full.port = 65535;
  full.monthlyLimit = std::numeric_limits<std::int64_t>::max();
  full.monthlyUsed = -1;
  full.expiresAt = WallTime(std::chrono::milliseconds(1'800'000'000'123));
  full.link = QStringLiteral("vless://u@[::1]:65535#%E4%B8%9C");
  full.pingLatencyMs = 0;
  full.latencyMs = 1234;
  full.connectionTestedAt = WallTime(std::chrono::seconds(0));
  full.connectionTestUrl = QStringLiteral("https://probe.test/");
  full.status = NodeStatus::disabled;
  for (const Node& node : {bare, full}) {
    SCOPED_TRACE(node.id);
    EXPECT_EQ(nodeRecord(node), BoxValue::fromJson(node.toJson()));
  }
}

TEST(NodesServiceTest, ListNodesDropsBadIdsRepeatsAndUnreadableLinksAndWritesBack) {
  ServiceRig rig;
  Json text = nodeJson(9, socks(9));
  text["id"] = "nine";  // a text id cannot be read
  rig.putNodes({nodeJson(3, socks(1)), nodeJson(3, socks(2)), nodeJson(0, socks(3)), nodeJson(-2, socks(4)),
                nodeJson(5, socks(1) + QStringLiteral(" ")), nodeJson(6, QStringLiteral("nonsense")), text,
                nodeJson(7, socks(7))});
  const auto nodes = rig.get(rig.service->listNodes());
  EXPECT_EQ(idsOf(nodes), (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(idsOf(rig.stored()), (std::vector<std::int64_t>{3, 7}));
}

TEST(NodesServiceTest, AddImportAndUpdateRules) {
  ServiceRig rig;
  rig.tools->country = QStringLiteral("DE");
  const Node added = rig.get(rig.service->addNode(socks(1), QStringLiteral("  Mine ")));
  EXPECT_EQ(added.id, 1);
  EXPECT_EQ(added.name, QStringLiteral("Mine"));
  EXPECT_EQ(added.country, QStringLiteral("DE"));
  auto duplicate = rig.service->addNode(QStringLiteral(" ") + socks(1), {});
  ASSERT_TRUE(rig.drive(duplicate));
  EXPECT_TRUE(duplicate.isFailed());

  // Three links of which one is stored: two new nodes with consecutive ids.
  const auto imported = rig.get(
      rig.service->importNodes(socks(1) + QStringLiteral("\n") + socks(2) + QStringLiteral("\n") + socks(3),
                               QStringLiteral("ignored")));
  EXPECT_EQ(idsOf(imported), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(imported[0].name, QStringLiteral("s2"));
  const auto single = rig.get(rig.service->importNodes(socks(4), QStringLiteral("Named")));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].name, QStringLiteral("Named"));

  // Updating a node to its own link succeeds; to another node's link fails.
  EXPECT_NO_THROW(rig.get(rig.service->updateNode(2, socks(2), QStringLiteral("renamed"))));
  auto clash = rig.service->updateNode(2, socks(3), {});
  ASSERT_TRUE(rig.drive(clash));
  EXPECT_TRUE(clash.isFailed());
  auto gone = rig.service->updateNode(99, socks(9), {});
  ASSERT_TRUE(rig.drive(gone));
  EXPECT_TRUE(gone.isFailed());
}

// The failure text of a finished result; empty when it succeeded.
template <typename T>
QString serviceFailureText(ServiceRig& rig, const SharedResult<T>& result) {
  if (!rig.drive(result)) return QStringLiteral("(still running)");
  try {
    result.get();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

// The texts the nodes page shows as they are, in both languages where the
// service gives both.
TEST(NodesServiceTest, UserVisibleMessagesAreExact) {
  ServiceRig rig;
  rig.get(rig.service->addNode(socks(1), {}));
  rig.get(rig.service->addNode(socks(2), {}));
  LocalHttpServer empty([](const LocalHttpServer::Request&) {
    return LocalHttpServer::response(200, "nothing to read here", "text/plain");
  });
  const QString duplicate = QStringLiteral("该节点链接已存在 / Node link already exists");
  struct Case {
    const char* name;
    std::function<QString()> failure;
    QString text;
  } cases[] = {
      {"adding a stored link", [&] { return serviceFailureText(rig, rig.service->addNode(socks(1), {})); },
       duplicate},
      {"updating to another node's link",
       [&] { return serviceFailureText(rig, rig.service->updateNode(2, socks(1), {})); }, duplicate},
      {"updating a node that is gone",
       [&] { return serviceFailureText(rig, rig.service->updateNode(99, socks(9), {})); },
       QStringLiteral("节点不存在 / Node no longer exists")},
      {"a subscription without a usable link",
       [&] {
         return serviceFailureText(rig,
                                   rig.service->addSubscription(QStringLiteral("s"), empty.origin(), 3600));
       },
       QStringLiteral("No supported nodes found. Use a V2Ray/Base64 subscription URL.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.failure(), c.text);
  }
  EXPECT_EQ(rig.stored().size(), 2u) << "nothing written";
  EXPECT_TRUE(rig.records().empty());
}

// The maker's free subscriptions go through its transport: a signed session,
// then the sealed resource, both through the service's own client.
TEST(NodesServiceTest, AManagedSubscriptionIsFetchedThroughTheMakersTransport) {
  // A managed address: the transport sends both of its requests to the
  // maker's origin (here on loopback), never to this host.
  const QString managed = QStringLiteral("https://sub.zelk.test/api/client/free-subscriptions/verified");
  struct Case {
    const char* name;
    qint64 resourceStatus;
    bool makerUp;
    bool stored;
  } cases[] = {
      {"normal fetch", 200, true, true},
      {"maker error", 503, true, false},
      {"maker down", 200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock makerClock;
    test::LocalHttpServer server;
    // A maker that is down: nothing listens at its address.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QString downOrigin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    FreeTransportSettings settings = test::fakeFreeSettings(QUrl(c.makerUp ? server.origin() : downOrigin));
    test::FakeFreeServer maker(makerClock, settings);
    maker.plaintext =
        (socks(7, 1080, QStringLiteral("Free 7")) + QStringLiteral("\n") + socks(8)).toStdString();
    maker.resourceStatus = c.resourceStatus;
    int requests = 0;
    server.setHandler([&](const LocalHttpServer::Request& r) -> std::optional<QByteArray> {
      ++requests;
      const FreeSecureResponse answer = maker.answerRequest(r);
      return LocalHttpServer::response(static_cast<int>(answer.status), answer.body);
    });
    ZelkFreeTransport transport([settings] { return settings; }, makerClock);
    ServiceRig rig(0, &transport);
    makerClock.setWallTime(rig.clock.now());
    const auto adding = rig.service->addSubscription(QStringLiteral("Free"), managed, 3600);
    const QString failure = serviceFailureText(rig, adding);
    EXPECT_EQ(failure.isEmpty(), c.stored) << failure.toStdString();
    EXPECT_TRUE(maker.failures.empty()) << maker.failures.front();
    if (c.stored) {
      ASSERT_EQ(rig.records().size(), 1u);
      EXPECT_EQ(rig.stored().size(), 2u);
      EXPECT_EQ(rig.stored()[0].name, QStringLiteral("Free 7"));
    } else {
      EXPECT_TRUE(rig.records().empty());
      EXPECT_TRUE(rig.stored().empty());
    }
    // A maker that answers is asked once for its session and once for the
    // resource, whatever it answers: only a failing client tries again.
    if (c.makerUp) {
      EXPECT_EQ(requests, 2);
    }
  }
}

TEST(NodesServiceTest, EditingKeepsWhatTheEndpointAllows) {
  struct Row {
    const char* name;
    QString newLink;
    bool keepsResults;
    bool keepsMetadata;
  };
  const Row rows[] = {
      {"name only", socks(1, 1080, QStringLiteral("other")), true, true},
      {"port", socks(1, 2080), false, true},
      {"server", socks(2), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceRig rig;
    Json stored = nodeJson(1, socks(1), 120);
    Node seed = Node::fromJson(stored);
    seed.ipType = NodeIpType::idc;
    seed.riskScore = 20;
    seed.country = QStringLiteral("JP");
    seed.status = NodeStatus::active;
    rig.putNodes({seed.toJson()});
    const Node updated = rig.get(rig.service->updateNode(1, row.newLink, {}));
    EXPECT_EQ(updated.latencyMs, row.keepsResults ? 120 : -1);
    EXPECT_EQ(updated.status, row.keepsResults ? NodeStatus::active : NodeStatus::unknown);
    EXPECT_EQ(updated.ipType, row.keepsMetadata ? NodeIpType::idc : NodeIpType::unknown);
    EXPECT_EQ(updated.riskScore, row.keepsMetadata ? std::optional<int>(20) : std::nullopt);
  }
}

TEST(NodesServiceTest, DeletingAFailedNodeRemembersItsKey) {
  ServiceRig rig;
  rig.putNodes({nodeJson(1, socks(1), 0), nodeJson(2, socks(2), 50), nodeJson(3, socks(3), 0)});
  rig.putRecords({Json{{"id", 10}, {"url", "http://x"}, {"node_ids", Json::array({1, 2, "junk"})}}});
  rig.wait(rig.service->deleteNodes({1, 2, 0, -1}));
  EXPECT_EQ(idsOf(rig.stored()), (std::vector<std::int64_t>{3}));
  const Json record = rig.records()[0];
  EXPECT_EQ(record["node_ids"], Json::array({"junk"}));
  const Node failed = Node::fromJson(nodeJson(1, socks(1), 0));
  EXPECT_EQ(record["unusable_node_keys"], Json::array({nodeConnectionKey(failed).toStdString()}));
}

// The remembered keys behave as one list edited node by node: a key that
// passes leaves it, one that fails again comes back at the end, and stored
// duplicates or non-text entries are dropped.
TEST(NodesServiceTest, UnusableKeysFollowTheNodesInOrder) {
  const auto keyOf = [](int host) {
    return nodeConnectionKey(Node::fromJson(nodeJson(1, socks(host)))).toStdString();
  };
  const auto node = [](int host, int latency, const char* name) {
    return Node::fromJson(nodeJson(host, socks(host, 1080, QString::fromLatin1(name)), latency));
  };
  Json record{{"unusable_node_keys", Json::array({keyOf(1), keyOf(2), keyOf(1), 5})}};
  const QStringList keys = NodesService::rememberUnusableNodes(
      record, {node(3, 0, "a"), node(1, 80, "b"), node(3, 0, "c"), node(4, -1, "d"), node(1, 0, "e")});
  const Json expected = Json::array({keyOf(2), keyOf(3), keyOf(1)});
  EXPECT_EQ(record["unusable_node_keys"], expected);
  ASSERT_EQ(keys.size(), 3);
  EXPECT_EQ(keys[2].toStdString(), keyOf(1));
}

TEST(NodesServiceTest, PayloadTable) {
  const QString b64 = QString::fromLatin1(plain({socks(1), socks(2), socks(3)}).toBase64());
  const QString b64Lines = b64.left(10) + QStringLiteral("\n") + b64.mid(10);
  struct Row {
    const char* name;
    QString body;
    int links;
    const char* error;
  };
  const Row rows[] = {
      {"version 2", R"({"version": 2, "nodes": []})", -1, "Unsupported subscription response"},
      {"version 1 empty", R"({"version": 1, "nodes": []})", 0, nullptr},
      {"nodes not a list", R"({"version": 1, "nodes": {}})", -1, "Unsupported subscription response"},
      {"malformed JSON", R"({"version": 1,)", -1, ""},
      {"deep nesting", QString(QStringLiteral("{\"a\":")).repeated(5000), -1, ""},
      {"plain CR LF", QString::fromUtf8(plain({socks(1), socks(2), socks(3)})), 3, nullptr},
      {"base64", b64, 3, nullptr},
      {"base64 without padding", QString(b64).remove(QLatin1Char('=')), 3, nullptr},
      {"base64 in lines is plain text", b64Lines, 0, nullptr},
      {"HTML", "<html><body>login</body></html>", 0, nullptr},
      {"NUL bytes", QStringView(u"a\0b", 3).toString() + QStringLiteral("\n") + socks(1), 1, nullptr},
      {"comments and blanks", QStringLiteral("# x\n\n") + socks(1) + QStringLiteral("\n") + socks(1), 2,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error != nullptr) {
      try {
        parseSubscriptionPayload(row.body);
        ADD_FAILURE() << "expected a failure";
      } catch (const std::exception& e) {
        if (*row.error != '\0') {
          EXPECT_STREQ(e.what(), row.error);
        }
      }
      continue;
    }
    EXPECT_EQ(parseSubscriptionPayload(row.body).size(), row.links);
  }
}

TEST(NodesServiceTest, JsonPayloadMetadata) {
  const QString body =
      QStringLiteral(
          R"({"version": 1, "nodes": [{"link": "%1", "ip_type": "idc", "risk_score": 150, "ip_source": "other"},
                             {"nolink": 1}, {"link": 5}, {"link": "%2", "ip_type": "home", "risk_score": 7, "ip_source": "ping0"}]})")
          .arg(socks(1), socks(2));
  const auto links = parseSubscriptionPayload(body);
  ASSERT_EQ(links.size(), 2);
  EXPECT_EQ(links[0].ipType, NodeIpType::idc);
  EXPECT_FALSE(links[0].riskScore);
  EXPECT_TRUE(links[0].ipSource.isEmpty());
  EXPECT_TRUE(links[0].hasMetadata);
  EXPECT_EQ(links[1].riskScore, 7);
  EXPECT_EQ(links[1].ipSource, QStringLiteral("ping0"));
}

TEST(NodesServiceTest, DisconnectedDownloadTriesDirectTwice300msApart) {
  ServiceRig rig;
  std::vector<WallTime> times;
  LocalHttpServer server([&](const LocalHttpServer::Request& request) {
    times.push_back(rig.clock.now());
    EXPECT_EQ(request.header("accept"),
              "application/vnd.zelk.subscription+json, text/plain;q=0.9, */*;q=0.8");
    EXPECT_EQ(request.header("user-agent"), "Zelk Desktop");
    return LocalHttpServer::response(503, "busy", "text/plain");
  });
  auto download = rig.service->downloadSubscription(server.origin() + QStringLiteral("/sub"));
  ASSERT_TRUE(rig.drive(download));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[1] - times[0], Millis(300));
  try {
    download.get();
    ADD_FAILURE();
  } catch (const SubscriptionDownloadException& e) {
    EXPECT_FALSE(e.coreConnected());
  }
}

TEST(NodesServiceTest, ConnectedDownloadFallsBackFromARefusingProxyToDirect) {
  test::RefusingProxy proxy;
  ServiceRig rig(proxy.port());
  proxy.setClock(&rig.clock);
  rig.connected = true;
  int direct = 0;
  LocalHttpServer server([&](const LocalHttpServer::Request&) {
    ++direct;
    if (direct == 1) return LocalHttpServer::response(500, "no", "text/plain");
    return LocalHttpServer::response(200, plain({socks(1), socks(2)}), "text/plain");
  });
  auto download = rig.service->downloadSubscription(server.origin() + QStringLiteral("/sub"));
  ASSERT_TRUE(rig.drive(download));
  ASSERT_EQ(proxy.times.size(), 2u);
  EXPECT_EQ(proxy.times[1] - proxy.times[0], Millis(300));
  EXPECT_EQ(direct, 2);
  EXPECT_EQ(download.get().size(), 2);
}

TEST(NodesServiceTest, OversizedBodyEndsAtOnceWritingNothing) {
  ServiceRig rig;
  int requests = 0;
  const QByteArray body(NodesService::kMaxBodyBytes + 1024, 'a');
  LocalHttpServer server([&](const LocalHttpServer::Request&) {
    ++requests;
    return LocalHttpServer::response(200, body, "text/plain");
  });
  auto adding = rig.service->addSubscription(QStringLiteral("big"), server.origin(), 3600);
  ASSERT_TRUE(rig.drive(adding));
  EXPECT_EQ(
      test::messageOf(SharedResult<>::run([](SharedResult<int> r) -> QCoro::Task<> { co_await r; }(adding))),
      QStringLiteral("Subscription response is too large"));
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(rig.records().empty());
}

TEST(NodesServiceTest, DisposeAbortsADownloadInFlight) {
  ServiceRig rig;
  LocalHttpServer server([](const LocalHttpServer::Request&) { return std::nullopt; });  // stalls
  auto download = rig.service->downloadSubscription(server.origin());
  ASSERT_TRUE(test::waitUntil([&] { return !server.requests().isEmpty(); }));
  rig.service->dispose();
  ASSERT_TRUE(rig.drive(download));
  EXPECT_TRUE(download.isFailed());
}

// A subscription on a local server whose answer the test changes between refreshes.
struct SubscriptionWorld {
  ServiceRig rig;
  QStringList links;
  LocalHttpServer server{[this](const LocalHttpServer::Request&) -> std::optional<QByteArray> {
    return LocalHttpServer::response(200, plain(links), "text/plain");
  }};
  std::int64_t id = 0;

  void add() {
    rig.get(
        rig.service->addSubscription(QStringLiteral("sub"), server.origin() + QStringLiteral("/s"), 3600));
    id = rig.records().back()["id"].get<std::int64_t>();
  }
  void refresh() { rig.wait(rig.service->refreshSubscription(id)); }
  std::vector<std::int64_t> members() {
    std::vector<std::int64_t> out;
    for (const Json& r : rig.records())
      if (r["id"] == id)
        for (const Json& n : r["node_ids"]) out.push_back(n.get<std::int64_t>());
    return out;
  }
  void setLatency(std::int64_t nodeId, int latency) {
    rig.get(rig.service->editStoredNodes([=](std::vector<Node> nodes) -> std::optional<std::vector<Node>> {
      for (Node& n : nodes)
        if (n.id == nodeId) n.latencyMs = latency;
      return nodes;
    }));
  }
};

TEST(NodesServiceTest, RefreshMergeCases) {
  SubscriptionWorld world;
  world.links = {socks(1, 1080, QStringLiteral("a")), socks(2, 1080, QStringLiteral("b")),
                 socks(3, 1080, QStringLiteral("c"))};
  world.add();
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 2, 3}));
  world.setLatency(1, 88);

  // A rename keeps id and results; a new port gives a new id; one node per endpoint.
  world.links = {socks(1, 1080, QStringLiteral("renamed")), socks(2, 2080, QStringLiteral("b")),
                 socks(3, 1080, QStringLiteral("c")), socks(3, 1080, QStringLiteral("c twice"))};
  world.refresh();
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 4, 3}));
  const auto nodes = world.rig.stored();
  EXPECT_EQ(byId(nodes, 1)->name, QStringLiteral("renamed"));
  EXPECT_EQ(byId(nodes, 1)->latencyMs, 88);
  EXPECT_EQ(byId(nodes, 2), nullptr);
  EXPECT_EQ(byId(nodes, 4)->latencyMs, -1);

  // A failed node stays gone while another link survives.
  world.setLatency(3, 0);
  world.refresh();
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 4}));
  world.refresh();
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 4}));
}

TEST(NodesServiceTest, AnOutageOfEveryNodeEmptiesNothing) {
  SubscriptionWorld world;
  world.links = {socks(1), socks(2)};
  world.add();
  world.setLatency(1, 0);
  world.setLatency(2, 0);
  world.refresh();
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(world.rig.records()[0]["unusable_node_keys"], Json::array());
  EXPECT_EQ(byId(world.rig.stored(), 1)->latencyMs, 0);  // results kept
}

TEST(NodesServiceTest, ReusedNodeIsListedAndLeavesWithItsSubscription) {
  SubscriptionWorld world;
  world.rig.get(world.rig.service->addNode(socks(1), QStringLiteral("mine")));
  world.links = {socks(1), socks(2)};
  world.add();
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 2}));
  world.rig.wait(world.rig.service->deleteSubscription(world.id));
  EXPECT_TRUE(world.rig.stored().empty());
}

TEST(NodesServiceTest, DeleteDuringTheDownloadWritesNothing) {
  SubscriptionWorld world;
  world.links = {socks(1), socks(2)};
  world.add();
  Json record = world.rig.records()[0];
  // Point the record at a server that holds the answer, delete meanwhile.
  LocalHttpServer held(
      [&](const LocalHttpServer::Request&) -> std::optional<QByteArray> { return std::nullopt; });
  record["url"] = held.origin().toStdString();
  world.rig.putRecords({record});
  auto refreshing = world.rig.service->refreshSubscription(world.id);
  ASSERT_TRUE(test::waitUntil([&] { return !held.requests().isEmpty(); }));
  world.rig.wait(world.rig.service->deleteSubscription(world.id));
  EXPECT_TRUE(world.rig.records().empty());
  world.rig.service->dispose();  // the held download ends
  world.rig.drive(refreshing);
  EXPECT_TRUE(world.rig.records().empty());
  EXPECT_TRUE(world.rig.stored().empty());
}

// Three changes overlap: an addNode waiting on its country lookup, a refresh
// and a result write. Every one of them survives.
TEST(NodesServiceTest, OverlappingWritesAllSurvive) {
  SubscriptionWorld world;
  world.links = {socks(1), socks(2)};
  world.add();
  world.rig.tools->holdCountry = SharedResult<>();
  auto adding = world.rig.service->addNode(socks(9), QStringLiteral("late"));
  world.rig.drive(world.rig.service->listNodes());
  world.links = {socks(1), socks(2), socks(3)};
  auto refreshing = world.rig.service->refreshSubscription(world.id);
  world.rig.wait(refreshing);
  world.setLatency(1, 77);
  world.rig.tools->holdCountry->complete();
  const Node added = world.rig.get(adding);
  const auto nodes = world.rig.stored();
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(byId(nodes, 1)->latencyMs, 77);
  EXPECT_EQ(added.id, 4);
  EXPECT_EQ(world.members(), (std::vector<std::int64_t>{1, 2, 3}));

  // addNode checks for a duplicate again after its lookup.
  world.rig.tools->holdCountry = SharedResult<>();
  auto first = world.rig.service->addNode(socks(20), {});
  auto second = world.rig.service->addNode(socks(20), {});
  world.rig.drive(world.rig.service->listNodes());
  world.rig.tools->holdCountry->complete();
  ASSERT_TRUE(world.rig.drive(first));
  ASSERT_TRUE(world.rig.drive(second));
  EXPECT_NE(first.isFailed(), second.isFailed());
}

TEST(NodesServiceTest, TestsHandNodesToTheTestersAndCountProgress) {
  ServiceRig rig;
  rig.putNodes({nodeJson(1, socks(1)), nodeJson(2, socks(2))});
  rig.tools->pings = {{1, 10}, {2, 20}};
  rig.tools->connections = {{1, 100}};
  std::vector<std::tuple<NodeTestPhase, int, int>> progress;
  const auto results = rig.get(rig.service->testNodes(
      {2, 1, 1, 99}, [&](NodeTestPhase p, int done, int total) { progress.emplace_back(p, done, total); }));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results.at(1).ok());
  EXPECT_FALSE(results.at(2).ok());
  EXPECT_EQ(results.at(2).pingMs, 20);
  EXPECT_EQ(progress.size(), 4u);
  EXPECT_EQ(std::get<1>(progress.back()), 2);

  const auto none = rig.get(rig.service->testNodes({77}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(rig.tools->pingRuns, 1);
  auto missing = rig.service->testNode(77);
  ASSERT_TRUE(rig.drive(missing));
  EXPECT_TRUE(missing.isFailed());
  rig.get(rig.service->testGroupConnectionNodes({1}, QStringLiteral("http://probe.example/x")));
  EXPECT_EQ(rig.tools->lastUrl, QStringLiteral("http://probe.example/x"));
  EXPECT_FALSE(rig.tools->lastCancel) << "a group's test cannot be cancelled";

  // The subscription run's handle reaches the tester; cancelled before the
  // nodes are read, no tester starts.
  auto cancel = std::make_shared<CancelToken>();
  EXPECT_EQ(rig.get(rig.service->testConnectionNodes({1}, {}, cancel)).at(1), 100);
  EXPECT_EQ(rig.tools->lastCancel, cancel);
  const int runs = rig.tools->connectionRuns;
  cancel->cancel();
  EXPECT_TRUE(rig.get(rig.service->testConnectionNodes({1}, {}, cancel)).empty());
  EXPECT_EQ(rig.tools->connectionRuns, runs);
}

}  // namespace
}  // namespace zelk
