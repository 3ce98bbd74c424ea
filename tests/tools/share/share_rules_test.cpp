// The sharing core's pure parts: the document, its rules and the wire forms.
#include <gtest/gtest.h>

#include "tools/share/share_document.h"
#include "tools/share/share_resolver.h"
#include "tools/share/share_wire.h"

namespace zelk::share {
namespace {

using PlainJson = nlohmann::json;

// The shape the runtime writes: health by name, DNS, a LAN allowance, the
// private-range block and the rest out through the physical network.
const PlainJson kRulesDocument = PlainJson::parse(R"({
  "dns": {"servers": ["https://127.0.0.1/dns-query"], "queryStrategy": "UseIPv4"},
  "inbounds": [{"tag": "probe-local", "listen": "127.0.0.1", "port": 1080, "protocol": "dokodemo-door",
                "settings": {"address": "dev.health.zelk.invalid", "port": 80, "network": "tcp"}}],
  "outbounds": [
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "physical", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"},
     "streamSettings": {"sockopt": {"interface": "phys0", "domainStrategy": "UseIP"}}},
    {"tag": "dns-out", "protocol": "dns"},
    {"tag": "health", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:4000"}},
    {"tag": "probe-channel", "protocol": "vless",
     "settings": {"address": "portal.test", "port": 443, "id": "11111111-2222-3333-4444-555555555555"}}],
  "routing": {"domainStrategy": "IPOnDemand", "rules": [
    {"type": "field", "inboundTag": ["probe-local"], "outboundTag": "probe-channel"},
    {"type": "field", "inboundTag": ["share-in"], "network": "tcp", "port": "80",
     "domain": ["full:dev.health.zelk.invalid"], "outboundTag": "health"},
    {"type": "field", "inboundTag": ["share-in"], "port": "53", "outboundTag": "dns-out"},
    {"type": "field", "inboundTag": ["share-in"], "ip": ["192.168.8.0/24"], "outboundTag": "physical"},
    {"type": "field", "inboundTag": ["share-in"], "ip": ["10.0.0.0/8", "192.168.0.0/16", "fc00::/7"],
     "outboundTag": "block"},
    {"type": "field", "inboundTag": ["share-in"], "outboundTag": "physical"}]}
})");

TEST(ShareRouting, TheFirstMatchingRuleWinsAndNamesWaitForTheirAddress) {
  std::string error;
  const auto document = parseShareDocument(kRulesDocument, &error);
  ASSERT_TRUE(document) << error;
  struct Case {
    const char* name;
    std::string inbound;
    Destination destination;
    std::optional<std::string> resolved;
    RouteStep step;
    std::string outbound;
  } cases[] = {
      {"probe",
       "probe-local",
       {Network::Tcp, "dev.health.zelk.invalid", 80},
       {},
       RouteStep::Matched,
       "probe-channel"},
      {"health by name, any case",
       "share-in",
       {Network::Tcp, "DEV.health.zelk.invalid", 80},
       {},
       RouteStep::Matched,
       "health"},
      {"health name on another port",
       "share-in",
       {Network::Tcp, "dev.health.zelk.invalid", 81},
       {},
       RouteStep::NeedsAddress,
       ""},
      {"health name over UDP",
       "share-in",
       {Network::Udp, "dev.health.zelk.invalid", 80},
       {},
       RouteStep::NeedsAddress,
       ""},
      {"DNS over UDP", "share-in", {Network::Udp, "10.0.0.53", 53}, {}, RouteStep::Matched, "dns-out"},
      {"allowed LAN",
       "share-in",
       {Network::Tcp, "192.168.8.20", 22},
       "192.168.8.20",
       RouteStep::Matched,
       "physical"},
      {"other private", "share-in", {Network::Tcp, "10.9.9.9", 22}, "10.9.9.9", RouteStep::Matched, "block"},
      {"mapped private",
       "share-in",
       {Network::Tcp, "::ffff:10.9.9.9", 22},
       "10.9.9.9",
       RouteStep::Matched,
       "block"},
      {"unique local", "share-in", {Network::Tcp, "fd00::1", 22}, "fd00::1", RouteStep::Matched, "block"},
      {"name to a private address",
       "share-in",
       {Network::Tcp, "evil.test", 443},
       "10.9.9.9",
       RouteStep::Matched,
       "block"},
      {"name to a public address",
       "share-in",
       {Network::Tcp, "web.test", 443},
       "198.51.100.7",
       RouteStep::Matched,
       "physical"},
      {"name before resolving", "share-in", {Network::Tcp, "web.test", 443}, {}, RouteStep::NeedsAddress, ""},
      {"unknown inbound",
       "other",
       {Network::Tcp, "198.51.100.7", 80},
       "198.51.100.7",
       RouteStep::Matched,
       ""},
  };
  for (const Case& c : cases) {
    RouteQuery query{c.inbound, c.destination, {}};
    if (c.resolved) query.ip = standin::IpAddress::parse(*c.resolved);
    const RouteResult result = route(*document, query);
    EXPECT_EQ(result.step, c.step) << c.name;
    EXPECT_EQ(result.outboundTag, c.outbound) << c.name;
  }
}

TEST(ShareRouting, HostLiteralsAreReadAsTheKernelReadsThem) {
  const struct {
    const char* host;
    const char* address;  // nullptr: a name
  } cases[] = {
      {"192.168.8.20", "192.168.8.20"},   {"3232237588", "192.168.8.20"},
      {"0xc0a80814", "192.168.8.20"},     {"0300.0250.010.024", "192.168.8.20"},
      {"192.168.2068", "192.168.8.20"},   {"::ffff:192.168.8.20", "192.168.8.20"},
      {"[fd00::1]", "fd00::1"},           {"web.test", nullptr},
      {"192.168.8.20.nip.test", nullptr},
  };
  for (const auto& c : cases) {
    const auto ip = hostAddress(c.host);
    ASSERT_EQ(ip.has_value(), c.address != nullptr) << c.host;
    if (ip) {
      EXPECT_EQ(ip->toString(), c.address) << c.host;
    }
  }
}

TEST(ShareDocument, RefusesWhatItCannotServe) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"not an object", R"([])"},
      {"no outbound", R"({"outbounds": []})"},
      {"unknown protocol", R"({"outbounds": [{"tag": "x", "protocol": "vmess"}]})"},
      {"vless without account", R"({"outbounds": [{"tag": "x", "protocol": "vless",
        "settings": {"address": "a", "port": 1, "id": "nope"}}]})"},
      {"redirect to port 0", R"({"outbounds": [{"tag": "x", "protocol": "freedom",
        "settings": {"redirect": "127.0.0.1:0"}}]})"},
      {"rule to nowhere", R"({"outbounds": [{"tag": "x", "protocol": "blackhole"}],
        "routing": {"rules": [{"outboundTag": "y"}]}})"},
      {"bad range", R"({"outbounds": [{"tag": "x", "protocol": "blackhole"}],
        "routing": {"rules": [{"ip": ["10.0.0.0/33"], "outboundTag": "x"}]}})"},
      {"bad port", R"({"outbounds": [{"tag": "x", "protocol": "blackhole"}],
        "routing": {"rules": [{"port": "0-80", "outboundTag": "x"}]}})"},
      {"domain kinds not served", R"({"outbounds": [{"tag": "x", "protocol": "blackhole"}],
        "routing": {"rules": [{"domain": ["geosite:cn"], "outboundTag": "x"}]}})"},
      {"inbound on port 0", R"({"inbounds": [{"tag": "i", "protocol": "dokodemo-door", "port": 0,
        "settings": {"address": "a", "port": 1}}], "outbounds": [{"tag": "x", "protocol": "blackhole"}]})"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseShareDocument(PlainJson::parse(c.text), &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(ShareDocument, OutboundsThatWouldSendAnAccountInClearAreRefused) {
  // Each case is the one vless outbound "channel"; `stream` is its streamSettings.
  const struct {
    const char* name;
    const char* address;
    const char* stream;
    bool refused;
    bool refusedInTests;  // by the tests' build
  } cases[] = {
      {"reality to a server", "203.0.113.5", R"({"network": "tcp", "security": "reality"})", true, true},
      {"reality even on loopback", "127.0.0.1", R"({"security": "reality"})", true, true},
      {"tls", "127.0.0.1", R"({"security": "tls"})", true, true},
      {"security of another kind", "127.0.0.1", R"({"security": 1})", true, true},
      {"plain to a server", "203.0.113.5", R"({"security": "none"})", true, false},
      {"plain to a name", "localhost", R"({})", true, false},
      {"plain to a mapped loopback address", "::ffff:127.0.0.1", R"({})", false, false},
      {"plain on loopback", "127.0.0.1", R"({"security": "none"})", false, false},
      {"plain on another loopback address", "127.8.0.1", R"({"security": ""})", false, false},
      {"plain on IPv6 loopback", "::1", R"({})", false, false},
  };
  for (const auto& c : cases) {
    PlainJson document = PlainJson::parse(R"({"outbounds": [{"tag": "channel", "protocol": "vless",
      "settings": {"port": 443, "id": "11111111-2222-3333-4444-555555555555"}}]})");
    document["outbounds"][0]["settings"]["address"] = c.address;
    document["outbounds"][0]["streamSettings"] = PlainJson::parse(c.stream);
    std::string error;
    const auto parsed = parseShareDocument(document, &error);
    ASSERT_TRUE(parsed) << c.name << ": " << error;
    const std::string refused = refusedSecurity(*parsed);
    EXPECT_EQ(!refused.empty(), c.refused) << c.name << ": " << refused;
    if (c.refused) {
      EXPECT_NE(refused.find("channel"), std::string::npos) << c.name;
    }
    // The tests' build lifts only the loopback condition, never a security.
    EXPECT_EQ(!refusedSecurity(*parsed, true).empty(), c.refusedInTests) << c.name;
  }
  // A security on an outbound this core dials directly is not ignored either.
  std::string error;
  const auto freedom = parseShareDocument(PlainJson::parse(R"({"outbounds": [{"tag": "out",
    "protocol": "freedom", "streamSettings": {"security": "tls"}}]})"),
                                          &error);
  ASSERT_TRUE(freedom) << error;
  EXPECT_FALSE(refusedSecurity(*freedom).empty());
}

TEST(ShareWire, HeadsAndFramesReadBackAndGarbageIsRefused) {
  const Uuid account = *parseUuid("11111111-2222-3333-4444-555555555555");
  for (const Destination& destination :
       {Destination{Network::Tcp, "198.51.100.7", 443}, Destination{Network::Udp, "2001:db8::7", 53},
        Destination{Network::Tcp, "web.test", 80}}) {
    const QByteArray head = encodeVlessRequest({account, VlessCommand(destination.network), destination});
    VlessRequest read;
    qsizetype used = 0;
    EXPECT_EQ(decodeVlessRequest(head.left(head.size() - 1), &read, &used), Decoded::Incomplete);
    ASSERT_EQ(decodeVlessRequest(head + "rest", &read, &used), Decoded::Done);
    EXPECT_EQ(used, head.size());
    EXPECT_EQ(read.account, account);
    EXPECT_EQ(read.destination, destination);
    EXPECT_EQ(decodeOpen(encodeOpen(destination)), destination);
  }
  // An IPv4-mapped address arrives as the IPv4 address it is.
  QByteArray mapped("\x01", 1);
  appendAddress(mapped, "::ffff:10.9.9.9", 22);
  EXPECT_EQ(decodeOpen(mapped)->host, "10.9.9.9");

  const QByteArray frames = encodeFrame(7, FrameType::Data, "abc") + encodeFrame(7, FrameType::Fin);
  Frame frame;
  qsizetype used = 0;
  ASSERT_EQ(decodeFrame(frames, 0, &frame, &used), Decoded::Done);
  EXPECT_EQ(frame.stream, 7u);
  EXPECT_EQ(frame.payload, "abc");
  ASSERT_EQ(decodeFrame(frames, used, &frame, &used), Decoded::Done);
  EXPECT_EQ(frame.type, FrameType::Fin);

  const struct {
    const char* name;
    QByteArray bytes;
  } garbage[] = {
      {"unknown frame type", QByteArray("\0\0\0\1\x09\0\0", 7)},
      {"oversized payload", QByteArray("\0\0\0\1\x02\xff\xff", 7)},
  };
  for (const auto& g : garbage) EXPECT_EQ(decodeFrame(g.bytes, 0, &frame, &used), Decoded::Bad) << g.name;
  VlessRequest read;
  EXPECT_EQ(decodeVlessRequest(QByteArray("\x01", 1), &read, &used), Decoded::Bad);
  EXPECT_FALSE(decodeOpen(QByteArray("\x01\0\0\x02\0", 5)));  // empty name
  EXPECT_FALSE(
      decodeOpen(QByteArray("\x01\0\x50\x02\x03"
                            "a/b",
                            8)));                                                  // path characters
  EXPECT_FALSE(decodeOpen(encodeOpen({Network::Tcp, "198.51.100.7", 80}) + "x"));  // trailing bytes
}

TEST(ShareDns, AnswersAreReadPastCompressedNames) {
  QByteArray reply = buildDnsQuery("web.test", 1, 0x1234);
  reply[2] = char(0x81);
  reply[3] = char(0x80);
  reply[7] = 2;  // two answers: a CNAME, then the address
  reply += QByteArray("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x0c", 14);
  reply += QByteArray("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc6\x33\x64\x07", 16);
  const auto answer = readDnsAnswer(reply, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.toString(), "198.51.100.7");
  EXPECT_EQ(answer->second, 60u);
  EXPECT_FALSE(readDnsAnswer(reply.left(reply.size() - 2), 1));  // cut short
  EXPECT_FALSE(readDnsAnswer(reply, 28));
}

}  // namespace
}  // namespace zelk::share
