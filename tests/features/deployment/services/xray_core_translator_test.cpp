// The stand-in server's translation of an Xray document into our core's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/deployment/services/deployment_config.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/support/xray_core_translator.h"

namespace zelk::test {
namespace {

using TranslatedJson = nlohmann::ordered_json;

TranslatedJson translatedListeners(const std::string& xray, const XrayTranslationOptions& options = {}) {
  return TranslatedJson::parse(translateXrayConfig(xray, options)).at("listeners");
}

TEST(XrayCoreTranslator, SocksAndHttpInboundsBecomeListenersWithTheirAccounts) {
  const struct {
    const char* name;
    std::string inbound;
    std::string listener;  // "" when the inbound is left out
  } rows[] = {
      {"socks with password accounts",
       R"({"tag":"s","port":1080,"protocol":"socks","settings":{"auth":"password","udp":true,)"
       R"("accounts":[{"user":"u1","pass":"p1"},{"user":"u2","pass":"p2"}]}})",
       R"({"name":"socks-1080","type":"socks","listen":"127.0.0.1","port":1080,"users":[{"username":"u1","password":"p1"},)"
       R"({"username":"u2","password":"p2"}],"udp":true})"},
      {"socks without authentication ignores its accounts",
       R"({"tag":"s","port":"1081","protocol":"socks","settings":{"auth":"noauth",)"
       R"("accounts":[{"user":"u","pass":"p"}]}})",
       R"({"name":"socks-1081","type":"socks","listen":"127.0.0.1","port":1081,"users":[],"udp":false})"},
      {"socks without settings and tag", R"({"port":1082,"protocol":"socks"})",
       R"({"name":"socks-1082","type":"socks","listen":"127.0.0.1","port":1082,"users":[],"udp":false})"},
      {"http with an account",
       R"({"tag":"h","listen":"0.0.0.0","port":8080,"protocol":"http",)"
       R"("settings":{"accounts":[{"user":"u","pass":"p w"}]}})",
       R"({"name":"http-8080","type":"http","listen":"127.0.0.1","port":8080,"users":[{"username":"u","password":"p w"}]})"},
      {"http without accounts is open", R"({"tag":"h","port":8081,"protocol":"http","settings":{}})",
       R"({"name":"http-8081","type":"http","listen":"127.0.0.1","port":8081,"users":[]})"},
      {"http behind TLS is left out",
       R"({"tag":"t","port":8443,"protocol":"http","settings":{"accounts":[]},)"
       R"("streamSettings":{"security":"tls"}})",
       ""},
      {"vless is left out", R"({"tag":"v","port":443,"protocol":"vless","settings":{"clients":[]}})", ""},
      {"wireguard is left out", R"({"tag":"w","port":51820,"protocol":"wireguard","settings":{}})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TranslatedJson listeners = translatedListeners(R"({"inbounds":[)" + row.inbound + "]}");
    if (row.listener.empty()) {
      EXPECT_TRUE(listeners.empty()) << listeners.dump();
    } else {
      ASSERT_EQ(listeners.size(), 1u);
      EXPECT_EQ(listeners.front(), TranslatedJson::parse(row.listener)) << listeners.front().dump();
    }
  }
}

// What the deployment itself writes: a socks and an http link served with
// their user names and passwords, the Reality, TLS and UDP listeners not.
TEST(XrayCoreTranslator, TheDeploymentsDocumentServesItsSocksAndHttpLinks) {
  DeploymentServer server = deploymenttest::readyServer();
  const DeploymentLink socks =
      deploymenttest::makeLink(DeploymentProtocol::socks5, QStringLiteral("s1"), 2080);
  const DeploymentLink http = deploymenttest::makeLink(DeploymentProtocol::http, QStringLiteral("h1"), 3080);
  server.links = {socks, http,
                  deploymenttest::makeLink(DeploymentProtocol::https, QStringLiteral("t1"), 4443),
                  deploymenttest::makeLink(DeploymentProtocol::trojan, QStringLiteral("j1"), 5443),
                  deploymenttest::makeLink(DeploymentProtocol::hysteria2, QStringLiteral("y1"), 6443)};
  const XrayTranslationOptions options{
      .listenAddress = "127.0.0.1", .egressHost = "127.0.0.1", .egressPort = 9};
  const TranslatedJson core =
      TranslatedJson::parse(translateXrayConfig(buildDeploymentConfig(server), options));
  const TranslatedJson listeners = core.at("listeners");
  ASSERT_EQ(listeners.size(), 2u) << core.dump(2);
  const struct {
    const DeploymentLink& link;
    const char* type;
  } expected[] = {{socks, "socks"}, {http, "http"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].type);
    EXPECT_EQ(listeners[i].at("type"), expected[i].type);
    // The tag holds the link's UUID, its password: never a listener's name.
    EXPECT_EQ(listeners[i].at("name"),
              expected[i].type + std::string("-") + std::to_string(expected[i].link.port));
    EXPECT_EQ(listeners[i].at("port"), expected[i].link.port);
    EXPECT_EQ(listeners[i].at("users"),
              TranslatedJson::array({{{"username", expected[i].link.username.toStdString()},
                                      {"password", expected[i].link.uuid.toStdString()}}}));
  }
  // Out through the test's peer rather than directly.
  EXPECT_EQ(core.at("rules"), TranslatedJson::array({"MATCH,egress"}));
  EXPECT_EQ(core.at("proxies"),
            TranslatedJson::parse(R"([{"name":"egress","type":"socks5","server":"127.0.0.1","port":9}])"));
}

TEST(XrayCoreTranslator, DocumentsItCannotReadGiveAClearError) {
  const struct {
    const char* name;
    std::string document;
    std::string error;
  } rows[] = {
      {"cut short", R"({"inbounds":[{"port":1)", "Xray configuration is not valid JSON"},
      {"not an object", R"([1,2])", "Xray configuration is not a JSON object"},
      {"inbounds not a list", R"({"inbounds":{}})", "inbounds must be a list"},
      {"inbound not an object", R"({"inbounds":[7]})", "inbound 0: not an object"},
      {"port out of range", R"({"inbounds":[{"tag":"s","port":70000,"protocol":"socks"}]})",
       "inbound s: port must be a number from 1 to 65535"},
      {"port range", R"({"inbounds":[{"tag":"s","port":"1000-2000","protocol":"socks"}]})",
       "inbound s: port must be a number from 1 to 65535"},
      {"account without a password",
       R"({"inbounds":[{"tag":"h","port":80,"protocol":"http","settings":{"accounts":[{"user":"u"}]}}]})",
       "inbound h: every account needs a text user and pass"},
      {"password authentication without accounts",
       R"({"inbounds":[{"tag":"s","port":80,"protocol":"socks","settings":{"auth":"password"}}]})",
       "inbound s: password authentication without accounts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      translateXrayConfig(row.document);
      ADD_FAILURE() << "translated";
    } catch (const XrayTranslationError& error) {
      EXPECT_NE(std::string(error.what()).find(row.error), std::string::npos) << error.what();
    }
  }
  // A document without inbounds serves nothing and is no error.
  EXPECT_TRUE(translatedListeners("{}").empty());
}

}  // namespace
}  // namespace zelk::test
