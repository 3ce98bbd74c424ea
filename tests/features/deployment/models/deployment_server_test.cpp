/*
 * Checks how a deployment server and its links are stored, repaired, validated and asked what is
 * allowed, down to the exact JSON text and error messages. Tests start from readyServer or from a
 * minimal JSON record, change a little and compare the outcome. Reading is covered at three
 * levels: fromJson for one record, readStoredDeploymentServers for the list, which a single bad
 * record makes fail, and repairStoredDeploymentServer for records left in the middle of an
 * operation. Messages depend on a process-wide language, so it has to be set before they are
 * compared.
 */
#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/models/deployment_validation.h"
#include "tests/features/deployment/support/deployment_fixtures.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using namespace deploymenttest;

// The language is global to the process, and some tests leave it at Chinese; resetting it here
// keeps the tests independent of their order.
class DeploymentServerTest : public testing::Test {
 protected:
  void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

// Holds just enough keys for a record to be read and leaves the others to their defaults, so a
// test can add or break one key at a time.
Json minimalServerJson() {
  return Json::parse(R"({"id":"s1","name":"n","host":"h.example.com","username":"root","sshPort":22,
                         "port":443,"sni":"www.example.com"})");
}

// The order of the keys is part of the stored form. ordered_json keeps the order of insertion, so
// both the key list and the dumped link fail when a field is added, renamed or moved in toJson; a
// new field has to be entered in them at its place.
TEST_F(DeploymentServerTest, WritesEveryKeyInOrderAndReadsItBack) {
  DeploymentServer server = readyServer();
  DeploymentLink wg = makeLink(DeploymentProtocol::wireguard, QStringLiteral("w1"), 51820);
  wg.connection = Json{{"publicKey", "x"}};
  server.links = {makeLink(DeploymentProtocol::vless, QStringLiteral("v1")), wg};
  server.pendingLink = makeLink(DeploymentProtocol::trojan, QStringLiteral("t1"), 8443);
  server.reservedPorts = {QStringLiteral("tcp:80"), QStringLiteral("udp:53")};
  server.networkShares = {{QStringLiteral("dev-1"), QStringLiteral("PC"), QStringLiteral("u"), 42000, 24443,
                           QStringLiteral("pk"), QStringLiteral("ab"), QStringLiteral("s.example")}};
  const Json json = server.toJson();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {"id",
                                             "name",
                                             "host",
                                             "username",
                                             "password",
                                             "authMethod",
                                             "sshPrivateKey",
                                             "sshKeyPassphrase",
                                             "sshPort",
                                             "port",
                                             "sni",
                                             "tlsName",
                                             "tlsCert",
                                             "tlsKey",
                                             "tlsSource",
                                             "tlsCertPem",
                                             "tlsKeyPem",
                                             "tlsCertFileName",
                                             "tlsKeyFileName",
                                             "tlsMode",
                                             "tlsEmail",
                                             "tlsFingerprint",
                                             "fingerprint",
                                             "privateKey",
                                             "publicKey",
                                             "shortId",
                                             "status",
                                             "log",
                                             "lastError",
                                             "generationStatus",
                                             "pendingDeletionId",
                                             "deletionStatus",
                                             "remoteDetected",
                                             "unsupportedInbounds",
                                             "reservedPorts",
                                             "networkShares",
                                             "pendingLink",
                                             "links"};
  EXPECT_EQ(keys, expected);
  // Index 1 is the WireGuard link. Its text is compared whole, so the compact spacing and the
  // empty fields are fixed along with the order.
  EXPECT_EQ(json["links"][1].dump(),
            R"({"name":"link w1","uuid":"w1","protocol":"wireguard","port":51820,"clientPrivateKey":"",)"
            R"("clientPublicKey":"","username":"zelk-w1","clientAddress":"10.66.0.2","remoteId":"",)"
            R"("inboundTag":"","connection":{"publicKey":"x"},"shareUnavailable":false,"egressDeviceId":"",)"
            R"("egressDeviceName":"","enabled":true})");
  EXPECT_EQ(DeploymentServer::fromJson(json), server);
  // The same record twice checks that reading neither merges nor drops equal entries.
  const std::string stored = writeStoredDeploymentServers({server, server});
  EXPECT_EQ(readStoredDeploymentServers(stored), (std::vector<DeploymentServer>{server, server}));
  EXPECT_EQ(stored.find("\": "), std::string::npos);  // compact
  EXPECT_EQ(stored.find('\n'), std::string::npos);
}

TEST_F(DeploymentServerTest, AbsentOptionalKeysTakeTheirDefaults) {
  Json json = minimalServerJson();
  // The first link leaves the optional keys out, the second gives some of them null or a value of
  // the wrong kind, and both must end up with the same defaults. Booleans fall back without an
  // error: the text "no" leaves enabled true, and the number 1 leaves shareUnavailable false.
  json["links"] = Json::parse(R"([{"name":"a","uuid":"u"},
                                  {"name":"b","uuid":"v","enabled":"no","shareUnavailable":1,"username":null}])");
  // Text is not taken for a boolean, so this reads as false and not as true.
  json["remoteDetected"] = "true";
  const DeploymentServer server = DeploymentServer::fromJson(json);
  EXPECT_EQ(server.tlsSource, "remote");
  EXPECT_EQ(server.status, "pending");
  EXPECT_EQ(server.authMethod, DeploymentAuthMethod::password);
  EXPECT_FALSE(server.remoteDetected);
  EXPECT_FALSE(server.pendingLink);
  ASSERT_EQ(server.links.size(), 2u);
  for (const DeploymentLink& link : server.links) {
    EXPECT_EQ(link.protocol, DeploymentProtocol::vless);
    EXPECT_EQ(link.port, 0);
    EXPECT_EQ(link.username, "zelk");
    EXPECT_EQ(link.clientAddress, "10.66.0.2");
    EXPECT_TRUE(link.enabled);
    EXPECT_FALSE(link.shareUnavailable);
    EXPECT_TRUE(link.connection.is_object() && link.connection.empty());
  }
}

// The first field doubles as the name of the generated test, so it must be unique and made of
// letters, digits and underscores. The message is compared in full, in English.
struct BadRecordCase {
  const char* what;
  // By the rules of a merge patch null removes a key, an object is merged in, and a list replaces
  // the old value whole. So a null host means no host at all, while a null inside the links list
  // stays there as a null link.
  const char* patch;  // merged into a valid server object
  const char* message;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const BadRecordCase& c, std::ostream* os) { *os << c.what; }

// Unlike a boolean of the wrong kind, which falls back to its default, a number or text of the
// wrong kind fails the read. 4294967296 is 2 to the power of 32 and would become 0 if it were cut
// to 32 bits; it has to be refused instead.
const BadRecordCase kBadRecords[] = {
    {"missing_required_host", R"({"host":null})", "Invalid stored value: host"},
    {"port_as_text", R"({"port":"443"})", "Invalid stored value: port"},
    {"port_with_fraction", R"({"port":443.5})", "Invalid stored value: port"},
    {"port_past_int", R"({"sshPort":4294967296})", "Invalid stored value: sshPort"},
    {"name_as_number", R"({"name":5})", "Invalid stored value: name"},
    {"optional_text_of_wrong_kind", R"({"password":["x"]})", "Invalid stored value: password"},
    {"unknown_auth_method", R"({"authMethod":"agent"})", "Unsupported SSH authentication method"},
    {"links_not_a_list", R"({"links":{"a":1}})", "Invalid stored value: links"},
    {"null_link", R"({"links":[null]})", "Invalid stored link"},
    {"link_without_uuid", R"({"links":[{"name":"a"}]})", "Invalid stored value: uuid"},
    {"unknown_link_kind", R"({"links":[{"name":"a","uuid":"u","protocol":"quic"}]})",
     "Unsupported link protocol: quic"},
    {"connection_not_a_map", R"({"links":[{"name":"a","uuid":"u","connection":[1]}]})",
     "Invalid stored value: connection"},
    {"pending_link_of_wrong_kind", R"({"pendingLink":"x"})", "Invalid stored link"},
    {"reserved_port_number", R"({"reservedPorts":["tcp:80",80]})", "Invalid stored value: reservedPorts"},
    {"null_sharing_entry", R"({"networkShares":[null]})", "Invalid stored sharing entry"},
    {"sharing_entry_missing_key", R"({"networkShares":[{"deviceId":"d"}]})",
     "Invalid stored value: deviceName"},
};

class BadRecords : public testing::TestWithParam<BadRecordCase> {};

TEST_P(BadRecords, FailTheRead) {
  // These cases do not use the DeploymentServerTest fixture, so the language is set here.
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  Json json = minimalServerJson();
  json.merge_patch(Json::parse(GetParam().patch));
  try {
    DeploymentServer::fromJson(json);
    // Reached only if the bad record was read. An exception of another type is not caught here,
    // and GoogleTest reports it as a failure.
    FAIL() << "read";
  } catch (const FormatError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
  // The stored list fails as a whole.
  Json list = Json::array({minimalServerJson(), json});
  EXPECT_THROW(readStoredDeploymentServers(list.dump()), FormatError);
}

INSTANTIATE_TEST_SUITE_P(DeploymentServerTest, BadRecords, testing::ValuesIn(kBadRecords),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeploymentServerTest, StoredListThatIsNoArrayOrTooDeepFails) {
  // The four texts are wrong in different ways: no array, an element that is no object, no JSON at
  // all, and well-formed lists nested 100 deep.
  for (const std::string& text : {std::string("{}"), std::string("[1]"), std::string("not json"),
                                  std::string(100, '[') + std::string(100, ']')}) {
    EXPECT_THROW(readStoredDeploymentServers(text), FormatError) << text.substr(0, 20);
  }
  EXPECT_TRUE(readStoredDeploymentServers("[]").empty());
}

// An explicit tlsMode decides. Without it a certificate or key path, even one alone, means
// existing, and with neither the server is self-signed. Only the self-signed mode falls back to
// the host when tlsName is empty; existing and acme then give an empty name.
TEST_F(DeploymentServerTest, CertificateModeAndName) {
  struct Case {
    const char* what;
    const char* tlsMode;
    const char* tlsName;
    const char* tlsCert;
    const char* tlsKey;
    DeploymentTLSMode mode;
    const char* name;
  };
  const Case cases[] = {
      {"nothing_set_is_self_signed_named_by_host", "", "", "", "", DeploymentTLSMode::selfsigned,
       "203.0.113.7"},
      {"only_key_path_is_existing", "", "", "", "/k.pem", DeploymentTLSMode::existing, ""},
      {"existing_with_name", "", "n.example", "/c.pem", "", DeploymentTLSMode::existing, "n.example"},
      {"acme_without_name", "acme", "", "", "", DeploymentTLSMode::acme, ""},
      {"mode_wins_over_paths", "selfsigned", "", "/c.pem", "/k.pem", DeploymentTLSMode::selfsigned,
       "203.0.113.7"},
  };
  for (const Case& c : cases) {
    DeploymentServer server = readyServer();
    server.tlsMode = QString::fromUtf8(c.tlsMode);
    server.tlsName = QString::fromUtf8(c.tlsName);
    server.tlsCert = QString::fromUtf8(c.tlsCert);
    server.tlsKey = QString::fromUtf8(c.tlsKey);
    EXPECT_EQ(server.certificateMode(), c.mode) << c.what;
    EXPECT_EQ(server.certificateName(), QString::fromUtf8(c.name)) << c.what;
  }
  DeploymentServer bad = readyServer();
  bad.tlsMode = QStringLiteral("letsencrypt");
  EXPECT_THROW(bad.certificateMode(), FormatError);
}

TEST_F(DeploymentServerTest, CanUsePort) {
  DeploymentServer server = readyServer();  // ssh 22, node port 443
  DeploymentLink hy = makeLink(DeploymentProtocol::hysteria2, QStringLiteral("h1"), 8443);
  DeploymentLink wg = makeLink(DeploymentProtocol::wireguard, QStringLiteral("w1"), 51820);
  DeploymentLink shared = makeLink(DeploymentProtocol::vmess, QStringLiteral("m1"), 9000);
  // An egress device makes the link keep its port to itself: another vmess link on 9000 is refused
  // although the kind is the same.
  shared.egressDeviceId = QStringLiteral("dev");
  DeploymentLink http = makeLink(DeploymentProtocol::http, QStringLiteral("p1"), 8080);
  server.links = {hy, wg, shared, http};
  server.reservedPorts = {QStringLiteral("tcp:7000"), QStringLiteral("udp:7001")};
  // The excluded id names a link to leave out of the check, so that a link does not stand in its
  // own way: with m1 left out, 9000 is free again.
  struct Case {
    const char* what;
    DeploymentProtocol protocol;
    int port;
    bool local;
    const char* excluding;
    bool allowed;
  };
  // Transport decides most rows. Hysteria2 and WireGuard use UDP alone, so the SSH port 22, the
  // node port 443 and tcp:7000 do not hinder them. HTTP uses TCP alone and fits beside WireGuard
  // on 51820. ss needs both, so udp:7001, WireGuard on 51820 and HTTP on 8080 each block it. Where
  // transports overlap, only links of the same kind may share, as HTTP does on 8080, and not when
  // the new link is for the local network.
  const Case cases[] = {
      {"port_zero", DeploymentProtocol::http, 0, false, nullptr, false},
      {"port_past_range", DeploymentProtocol::http, 65536, false, nullptr, false},
      {"reality_only_on_node_port", DeploymentProtocol::vless, 8443, false, nullptr, false},
      {"reality_on_node_port", DeploymentProtocol::vless, 443, false, nullptr, true},
      {"tcp_on_ssh_port", DeploymentProtocol::trojan, 22, false, nullptr, false},
      {"tcp_on_node_port", DeploymentProtocol::trojan, 443, false, nullptr, false},
      {"udp_only_on_ssh_port", DeploymentProtocol::hysteria2, 22, false, nullptr, true},
      {"udp_only_on_node_port", DeploymentProtocol::wireguard, 443, false, nullptr, true},
      {"reserved_tcp", DeploymentProtocol::trojan, 7000, false, nullptr, false},
      {"reserved_tcp_for_udp_only", DeploymentProtocol::hysteria2, 7000, false, nullptr, true},
      {"reserved_udp_for_ss", DeploymentProtocol::ss, 7001, false, nullptr, false},
      {"second_hysteria2_shares", DeploymentProtocol::hysteria2, 8443, false, nullptr, true},
      {"wireguard_not_beside_hysteria2", DeploymentProtocol::wireguard, 8443, false, nullptr, false},
      {"http_beside_wireguard", DeploymentProtocol::http, 51820, false, nullptr, true},
      {"ss_not_beside_udp", DeploymentProtocol::ss, 51820, false, nullptr, false},
      {"ss_not_beside_tcp", DeploymentProtocol::ss, 8080, false, nullptr, false},
      {"same_kind_shares", DeploymentProtocol::http, 8080, false, nullptr, true},
      {"local_network_never_shares", DeploymentProtocol::http, 8080, true, nullptr, false},
      {"not_beside_a_shared_link", DeploymentProtocol::vmess, 9000, false, nullptr, false},
      {"moving_link_left_out", DeploymentProtocol::vmess, 9000, true, "m1", true},
      {"free_port", DeploymentProtocol::trojan, 10000, true, nullptr, true},
  };
  for (const Case& c : cases) {
    const auto excluding =
        c.excluding ? std::optional<QString>(QString::fromUtf8(c.excluding)) : std::nullopt;
    EXPECT_EQ(server.canUsePort(c.protocol, c.port, c.local, excluding), c.allowed) << c.what;
  }
  // With no links left 8443 is still refused, so the cause is the rule that ties Reality to the
  // node port and not the Hysteria2 link that was there.
  server.links.clear();
  EXPECT_FALSE(server.canUsePort(DeploymentProtocol::vless, 8443, false));
}

// Spaces around the host and one closing dot are dropped, and domain names are lowercased. An IPv6
// address loses its brackets but keeps its letter case. With two closing dots the name is refused
// instead of being trimmed further.
TEST_F(DeploymentServerTest, NormalizesHosts) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: refused
  };
  const Case cases[] = {
      {"  Example.COM. ", "example.com"},
      {"[2001:DB8::1]", "2001:DB8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"bad_label.example.com", nullptr},
      {"example.com..", nullptr},
      {"", nullptr},
      {"-lead.example.com", nullptr},
      {"a b.example.com", nullptr},
      {"$(reboot).example.com", nullptr},
  };
  for (const Case& c : cases) {
    if (c.host) {
      EXPECT_EQ(normalizeDeploymentHost(QString::fromUtf8(c.input)), QString::fromUtf8(c.host)) << c.input;
    } else {
      EXPECT_THROW(normalizeDeploymentHost(QString::fromUtf8(c.input)), FormatError) << c.input;
    }
  }
  // One label may have 63 characters; 64 is one too many.
  EXPECT_TRUE(isDeploymentDomain(QString(63, QLatin1Char('a')) + QStringLiteral(".com")));
  EXPECT_FALSE(isDeploymentDomain(QString(64, QLatin1Char('a')) + QStringLiteral(".com")));
  EXPECT_FALSE(isDeploymentDomain(QString(254, QLatin1Char('a'))));
}

// The same server is validated once in each language, so the text must follow the language in
// force at that moment and not one taken earlier.
TEST_F(DeploymentServerTest, ValidationMessagesInTheCurrentLanguage) {
  struct Case {
    const char* what;
    // Applied to a fresh ready server and meant to spoil one thing only, so that the message tells
    // which check fired.
    std::function<void(DeploymentServer&)> change;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {"bad_host", [](DeploymentServer& s) { s.host = QStringLiteral("a;b"); },
       "Enter a valid IP or hostname", "请输入有效的 IP 或域名"},
      {"blank_name", [](DeploymentServer& s) { s.name = QStringLiteral("  "); },
       "Name and SSH username are required", "请填写名称和 SSH 用户名"},
      {"username_with_newline", [](DeploymentServer& s) { s.username = QStringLiteral("root\nid"); },
       "Name and SSH username are required", "请填写名称和 SSH 用户名"},
      {"empty_password", [](DeploymentServer& s) { s.password.clear(); }, "SSH password is required",
       "请填写 SSH 密码"},
      {"blank_key",
       [](DeploymentServer& s) {
         s.authMethod = DeploymentAuthMethod::privateKey;
         s.sshPrivateKey = QStringLiteral(" \n");
       },
       "SSH private key is required (maximum 64 KiB)", "请填写 SSH 私钥，大小不能超过 64 KiB"},
      {"key_of_65537_bytes",
       [](DeploymentServer& s) {
         s.authMethod = DeploymentAuthMethod::privateKey;
         // One byte more than 64 × 1024; the end of the test shows that 65,536 still passes.
         s.sshPrivateKey = QString(65537, QLatin1Char('k'));
       },
       "SSH private key is required (maximum 64 KiB)", "请填写 SSH 私钥，大小不能超过 64 KiB"},
      {"port_70000", [](DeploymentServer& s) { s.port = 70000; }, "Invalid or conflicting ports",
       "端口须为 1–65535，且 SSH 与节点端口不能相同"},
      {"ports_equal", [](DeploymentServer& s) { s.sshPort = 443; }, "Invalid or conflicting ports",
       "端口须为 1–65535，且 SSH 与节点端口不能相同"},
      {"sni_is_ip", [](DeploymentServer& s) { s.sni = QStringLiteral("1.2.3.4"); },
       "Reality SNI must be a hostname", "Reality SNI 必须是有效域名"},
  };
  for (const Case& c : cases) {
    DeploymentServer server = readyServer();
    c.change(server);
    for (const char* language : {"en", "zh"}) {
      AppI18n::setActiveLanguage(QString::fromUtf8(language));
      try {
        validateDeploymentServer(server);
        // ADD_FAILURE goes on with the remaining cases, whereas FAIL would leave the test at the
        // first one.
        ADD_FAILURE() << c.what << " passed";
      } catch (const FormatError& error) {
        EXPECT_EQ(std::string(error.what()), std::string(language) == "en" ? c.english : c.chinese) << c.what;
      }
    }
  }
  DeploymentServer keyServer = readyServer();
  keyServer.authMethod = DeploymentAuthMethod::privateKey;
  // With key login the password may be empty; the key is what gets checked.
  keyServer.password.clear();
  keyServer.sshPrivateKey = QString(65536, QLatin1Char('k'));
  EXPECT_NO_THROW(validateDeploymentServer(keyServer));
}

// When two operations were interrupted, only one of them is repaired in a read: a deletion goes
// before a deployment, and a deployment before link generation. The other keeps its value, which
// is why generationStatus stays at generating in the deploying case, and status stays at deploying
// in the deletion case.
TEST_F(DeploymentServerTest, RepairsOnRead) {
  // Builds a stored record with the links a and b and then merges the patch over it. toJson writes
  // generationStatus, so the record has the current form unless a test takes that key out.
  const auto stored = [](const char* patch) {
    Json json = readyServer().toJson();
    json["links"] = Json::array({makeLink(DeploymentProtocol::vless, QStringLiteral("a")).toJson(),
                                 makeLink(DeploymentProtocol::trojan, QStringLiteral("b"), 8443).toJson()});
    json.merge_patch(Json::parse(patch));
    return json;
  };
  {  // earlier format: the failed second link becomes the pending one
    Json json = stored(R"({"status":"failed"})");
    // The missing key is what marks the earlier form. There a failed status with two links is read
    // as a failed generation of the last one, b, so the server itself becomes unverified and the
    // failure moves to generationStatus.
    json.erase("generationStatus");
    const DeploymentServer server = repairStoredDeploymentServer(json);
    EXPECT_EQ(server.status, "unverified");
    EXPECT_EQ(server.generationStatus, "failed");
    ASSERT_EQ(server.links.size(), 1u);
    ASSERT_TRUE(server.pendingLink);
    EXPECT_EQ(server.pendingLink->uuid, "b");
  }
  {  // a current record that failed keeps its links
    const DeploymentServer server = repairStoredDeploymentServer(stored(R"({"status":"failed"})"));
    EXPECT_EQ(server.status, "failed");
    EXPECT_EQ(server.links.size(), 2u);
  }
  {
    const DeploymentServer server =
        repairStoredDeploymentServer(stored(R"({"status":"deploying","generationStatus":"generating"})"));
    EXPECT_EQ(server.status, "failed");
    EXPECT_EQ(server.generationStatus, "generating");
    EXPECT_EQ(server.lastError, "Previous operation interrupted; deploy again");
  }
  {
    const DeploymentServer server =
        repairStoredDeploymentServer(stored(R"({"generationStatus":"generating"})"));
    EXPECT_EQ(server.generationStatus, "failed");
    EXPECT_EQ(server.lastError, "Link generation is incomplete. Please retry.");
  }
  {
    // Set before the repair because lastError is filled with finished text in the language of that
    // moment.
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    const DeploymentServer server = repairStoredDeploymentServer(
        stored(R"({"pendingDeletionId":"a","deletionStatus":"deleting","status":"deploying"})"));
    EXPECT_EQ(server.deletionStatus, "failed");
    EXPECT_EQ(server.status, "deploying");
    EXPECT_EQ(server.lastError, "链接删除未完成，请重试");
  }
}

TEST_F(DeploymentServerTest, CopyWithAndDerivedRules) {
  DeploymentServer server = readyServer();
  const DeploymentLink a = makeLink(DeploymentProtocol::vless, QStringLiteral("a"));
  const DeploymentLink b = makeLink(DeploymentProtocol::trojan, QStringLiteral("b"), 8443);
  server.links = {a, b};
  DeploymentServerChanges changes;
  changes.status = QStringLiteral("unverified");
  changes.pendingLink = b;
  // Set together with a new pending link on purpose: clearing wins. An unset field in the changes
  // means that the old value stays, so removing the link needs this separate flag.
  changes.clearPendingLink = true;
  const DeploymentServer copy = server.copyWith(changes);
  EXPECT_EQ(copy.status, "unverified");
  EXPECT_FALSE(copy.pendingLink);
  EXPECT_EQ(copy.links, server.links);
  EXPECT_EQ(copy.password, server.password);

  DeploymentServerChanges pending;
  pending.pendingLink = makeLink(DeploymentProtocol::http, QStringLiteral("c"), 8080);
  // The server now has one link on its way in and one on its way out. configurationLinks leaves
  // out a, which is to be deleted, and puts the pending c at the end, giving b, c.
  pending.pendingDeletionId = QStringLiteral("a");
  const DeploymentServer busy = server.copyWith(pending);
  const auto ids = [](const std::vector<DeploymentLink>& links) {
    QStringList out;
    for (const auto& link : links) out << link.id();
    return out;
  };
  EXPECT_EQ(ids(busy.configurationLinks()), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
  EXPECT_FALSE(busy.canDeleteLink(b));      // a pending link blocks deletions
  EXPECT_FALSE(busy.canRetryGeneration());  // so does a pending deletion
  EXPECT_TRUE(server.canDeleteLink(b));
  EXPECT_FALSE(server.canDeleteLink(makeLink(DeploymentProtocol::trojan, QStringLiteral("z"))));

  EXPECT_TRUE(server.canShareLink(b));
  DeploymentServer unpinned = server;
  // Sharing b, a Trojan link, depends on a usable certificate fingerprint, and ABC does not count
  // as one.
  unpinned.tlsFingerprint = QStringLiteral("ABC");
  EXPECT_FALSE(unpinned.canShareLink(b));
  EXPECT_TRUE(unpinned.canShareLink(a));  // Reality needs no certificate
  DeploymentServer pending2 = server;
  // A pending server shares nothing yet, not even link a, which needs no certificate.
  pending2.status = QStringLiteral("pending");
  EXPECT_FALSE(pending2.canShareLink(a));
}

TEST_F(DeploymentServerTest, SharingEntryDerivedNames) {
  const DeploymentNetworkShare share{QStringLiteral("dev-1"),
                                     QStringLiteral("PC"),
                                     QStringLiteral("11111111-2222-4333-8444-555555555555"),
                                     42000,
                                     24443,
                                     QString(),
                                     QString(),
                                     QString()};
  // Compared with a fixed text, so the UUID has to be computed from the entry and come out the
  // same on each call. The names that follow are the device id dev-1 with a set beginning or
  // ending.
  EXPECT_EQ(share.probeUuid(), "ef344c39-2eac-5bda-948d-e215aa45e19b");
  EXPECT_EQ(share.healthDomain(), "dev-1.health.zelk.invalid");
  EXPECT_EQ(share.outboundTag(), "zelk-share-out-dev-1");
  EXPECT_EQ(share.probeEmail(), "zelk-share-probeuser-dev-1");
  EXPECT_EQ(share.probeTag(), "zelk-share-probe-dev-1");
}

// The list's text made record by record, and with one record's log piece
// swapped, is byte for byte the text of the whole list written at once.
TEST_F(DeploymentServerTest, StoredPiecesJoinToTheWholeListText) {
  DeploymentServer plain = readyServer();
  DeploymentServer tricky = readyServer();
  tricky.id = QStringLiteral("s2");
  // The name contains what looks like a log key with an empty value, and one of the links is named
  // log as well. Swapping the log therefore cannot rest on a search for that text.
  tricky.name = QString::fromUtf8("\"log\":\"\" \\ عربي 🚀\n");
  // Quotes, a backslash, a tab, line breaks, right-to-left letters and an emoji that takes two
  // UTF-16 units: text in which the two ways of writing could come to differ in their escaping.
  tricky.log = QString::fromUtf8("12:00:00 \"quoted\" \\ back\tslash\n12:00:01 עברית 🚀\n");
  tricky.links = {makeLink(DeploymentProtocol::vless, QStringLiteral("v1")),
                  makeLink(DeploymentProtocol::socks5, QStringLiteral("s1"), 1080)};
  tricky.links[0].name = QStringLiteral("log");
  tricky.pendingLink = makeLink(DeploymentProtocol::trojan, QStringLiteral("t1"));
  // An empty list, a single record and two records in both orders, so that the separators and the
  // swapped record are tried at the first and the last place.
  const std::vector<std::vector<DeploymentServer>> lists = {{}, {plain}, {plain, tricky}, {tricky, plain}};
  const QString newLogs[] = {QString(), QStringLiteral("12:00:02 next\n"),
                             QString::fromUtf8("\x01 \"\\ 中文 🚀\r\n"), QString(16'000, QLatin1Char('x'))};
  for (const std::vector<DeploymentServer>& list : lists) {
    std::vector<DeploymentStoredRecord> pieces;
    for (const DeploymentServer& server : list) pieces.push_back(encodeStoredDeploymentRecord(server));
    EXPECT_EQ(joinStoredDeploymentRecords(pieces), writeStoredDeploymentServers(list)) << list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (const QString& log : newLogs) {
        std::vector<DeploymentServer> changed = list;
        changed[i].log = log;
        // A copy, so that pieces stays as it was for the next log. Only the log is encoded anew;
        // the rest of the record is reused.
        DeploymentStoredRecord swapped = pieces[i];
        swapped.log = encodeStoredDeploymentLog(log);
        // With an index and a replacement, the list is joined as if the piece at that index were
        // the replacement.
        EXPECT_EQ(joinStoredDeploymentRecords(pieces, i, &swapped), writeStoredDeploymentServers(changed))
            << "record " << i << " of " << list.size();
        const DeploymentStoredRecord whole = encodeStoredDeploymentRecord(changed[i]);
        EXPECT_EQ(joinStoredDeploymentRecords(pieces, i, &whole), writeStoredDeploymentServers(changed));
      }
    }
  }
}

// message gives the bare text, while toString puts "Bad state: " in front of it.
TEST_F(DeploymentServerTest, StateErrorTextForm) {
  const deployment::DeploymentStateError error("Reality keys have not been generated");
  EXPECT_EQ(error.message(), "Reality keys have not been generated");
  EXPECT_EQ(error.toString(), "Bad state: Reality keys have not been generated");
}

}  // namespace
}  // namespace zelk
