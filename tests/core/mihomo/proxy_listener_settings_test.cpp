/*
 * Pins down how the proxy listener settings are read from JSON, written back and turned into the
 * listener part of the core's configuration. Reading is lenient about the document as a whole but
 * strict about the type of each known key. The LAN address is judged later, when a configuration
 * is built with LAN on. The larger cases are tables of rows, and no test leaves state behind for
 * another.
 */
#include <gtest/gtest.h>

#include "core/mihomo/argument_error.h"
#include "core/mihomo/proxy_listener_settings.h"

using namespace zelk;
using Json = nlohmann::ordered_json;

TEST(ProxyListenerSettings, FromJsonAcceptsAnyValue) {
  struct Row {
    const char* name;
    const char* json;
    ProxyListenerSettings expected;
  };
  // A key that is missing keeps its own default without touching the other, so an address alone
  // leaves LAN off.
  const Row rows[] = {
      {"a list", "[true]", {}},
      {"a number", "5", {}},
      {"nothing", "null", {}},
      {"an empty object", "{}", {}},
      {"null entries count as absent", R"({"lanEnabled":null,"lanAddress":null})", {}},
      {"both keys", R"({"lanEnabled":true,"lanAddress":"10.0.0.2"})", {true, QStringLiteral("10.0.0.2")}},
      {"address alone", R"({"lanAddress":"10.0.0.2"})", {false, QStringLiteral("10.0.0.2")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ProxyListenerSettings::fromJson(Json::parse(row.json)), row.expected);
  }
}

TEST(ProxyListenerSettings, FromJsonRejectsWronglyTypedKeys) {
  struct Row {
    const char* json;
    const char* name;
  };
  // No conversion between kinds is attempted: neither the text "true" nor the number 1 passes for
  // a boolean.
  const Row rows[] = {
      {R"({"lanEnabled":"true"})", "lanEnabled"},
      {R"({"lanEnabled":1})", "lanEnabled"},
      {R"({"lanAddress":17})", "lanAddress"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    try {
      ProxyListenerSettings::fromJson(Json::parse(row.json));
      // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on to the remaining rows.
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), QString::fromLatin1(row.name));
    }
  }
}

TEST(ProxyListenerSettings, ToJsonAndCopyWith) {
  const ProxyListenerSettings settings(true, QStringLiteral("192.168.1.5"));
  // The dump is compared as text, so the order of the keys counts; ordered_json keeps them in the
  // order they were inserted.
  EXPECT_EQ(settings.toJson().dump(), R"({"lanEnabled":true,"lanAddress":"192.168.1.5"})");
  EXPECT_EQ(ProxyListenerSettings::fromJson(settings.toJson()), settings);
  EXPECT_EQ(settings.copyWith(false), ProxyListenerSettings(false, QStringLiteral("192.168.1.5")));
  EXPECT_EQ(settings.copyWith(true, QStringLiteral("10.0.0.1")),
            ProxyListenerSettings(true, QStringLiteral("10.0.0.1")));
}

TEST(ProxyListenerSettings, LanAddressesArePrivateAndLinkLocalIpv4Only) {
  struct Row {
    const char* text;
    bool lan;
  };
  const Row rows[] = {
      {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.0.1", false},
      {"192.168.1.1", true}, {"10.1.2.3", true},       {"169.254.1.1", true}, {"127.0.0.1", false},
      {"8.8.8.8", false},    {"fe80::1", false},       {"", false},           {"192.169.0.1", false},
      {"10.0.0.256", false}, {"10.0.0", false},        {"10.0.0.1.5", false}, {"10.0.0.01", false},
      {" 10.0.0.1", false},  {"10.0.0.1/8", false},    {"ten.0.0.1", false},  {"::ffff:10.0.0.1", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ProxyListenerSettings::isLanAddress(QString::fromLatin1(row.text)), row.lan) << row.text;
  }
}

TEST(ProxyListenerSettings, ConfigurationIsTheListenerBlock) {
  // The main port stays on loopback with allow-lan false even when LAN is on. LAN access comes
  // from a second listener, which can use the same port number because it binds another address.
  EXPECT_EQ(ProxyListenerSettings().configuration(7890).dump(),
            R"({"mixed-port":7890,"allow-lan":false,"bind-address":"127.0.0.1","listeners":[]})");
  EXPECT_EQ(
      ProxyListenerSettings(true, QStringLiteral("192.168.1.5")).configuration(7890).dump(),
      R"({"mixed-port":7890,"allow-lan":false,"bind-address":"127.0.0.1","listeners":[)"
      R"({"name":"zelk-lan-proxy","type":"mixed","listen":"192.168.1.5","port":7890,"udp":true,"users":[]}]})");
  // With LAN off the address is not checked.
  EXPECT_NO_THROW(ProxyListenerSettings(false, QStringLiteral("8.8.8.8")).configuration(1));
}

TEST(ProxyListenerSettings, ConfigurationRejectsBadArgumentsByName) {
  struct Row {
    const char* name;
    ProxyListenerSettings settings;
    int port;
    const char* parameter;
    const char* value;
  };
  // When both arguments are bad the error names the port, so the order of the two checks is part
  // of the contract.
  const Row rows[] = {
      {"port 0", {}, 0, "port", "0"},
      {"port 65536", {}, 65536, "port", "65536"},
      {"negative port", {}, -1, "port", "-1"},
      {"port is checked first", {true, QStringLiteral("8.8.8.8")}, 0, "port", "0"},
      {"public address", {true, QStringLiteral("8.8.8.8")}, 7890, "lanAddress", "8.8.8.8"},
      {"empty address", {true, QString()}, 7890, "lanAddress", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.settings.configuration(row.port);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), QString::fromLatin1(row.parameter));
      EXPECT_EQ(error.value(), QString::fromLatin1(row.value));
    }
  }
  // The highest valid port; the lowest, 1, is accepted in the test above.
  EXPECT_NO_THROW(ProxyListenerSettings().configuration(65535));
}
