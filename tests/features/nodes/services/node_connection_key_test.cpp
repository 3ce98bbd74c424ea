#include <gtest/gtest.h>

#include "features/nodes/services/node_connection_key.h"

namespace zelk {
namespace {

Node nodeWith(const char* name, const char* link) {
  Node node;
  node.name = QString::fromUtf8(name);
  node.link = QString::fromUtf8(link);
  return node;
}

QString keyOf(const char* link, const char* name = "n") { return nodeConnectionKey(nodeWith(name, link)); }

// Stored keys are compared with fresh ones, so these values are frozen.
TEST(NodeConnectionKey, FrozenVectors) {
  // {"port":1080,"server":"h.example.com","type":"socks5","udp":true}
  EXPECT_EQ(keyOf("socks5://h.example.com:1080#a"),
            "9f1ab46218e9ddaead50ae40ace2ba2117d5921ad82a1d2c23fe6502f378b957");
  // A link that does not translate: the JSON string "foo://bar".
  EXPECT_EQ(keyOf("  foo://bar#tag  "), "dc1ba5dd80972b95bd56546cd63cfe15dbf44e93bfdf7db2f3ef795b3be8ef9e");
}

TEST(NodeConnectionKey, CanonicalFormOrdersKeysByUtf16Units) {
  // U+1F600 is a surrogate pair (0xD83D...) and sorts before U+FF61 in UTF-16,
  // although its UTF-8 bytes (F0...) sort after those of U+FF61 (EF...).
  const auto value = nlohmann::ordered_json::parse("{\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}");
  EXPECT_EQ(canonicalJson(value), "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBD\xA1\":2}");
  // Only the quote, the backslash and control characters are escaped.
  const auto text = nlohmann::ordered_json::parse(R"({"a":"x\u0001\n\"/é"})");
  EXPECT_EQ(canonicalJson(text), "{\"a\":\"x\\u0001\\n\\\"/\xC3\xA9\"}");
  EXPECT_EQ(canonicalJson(nlohmann::ordered_json::parse(R"({"b":[{"d":1,"c":false}],"a":-3})")),
            R"({"a":-3,"b":[{"c":false,"d":1}]})");
}

TEST(NodeConnectionKey, IgnoresNameTagAndOptionOrder) {
  const QString base = keyOf("trojan://pw@h.example.com:443?sni=s.example.com&type=ws&path=/p#one");
  EXPECT_EQ(keyOf("trojan://pw@h.example.com:443?sni=s.example.com&type=ws&path=/p#two", "other name"), base);
  EXPECT_EQ(keyOf("trojan://pw@h.example.com:443?path=/p&type=ws&sni=s.example.com"), base);
  EXPECT_EQ(keyOf("bad link#one"), keyOf("bad link#two"));
  EXPECT_EQ(base.size(), 64);
}

TEST(NodeConnectionKey, ChangesWithEveryEndpointField) {
  const QString base = keyOf("trojan://pw@h.example.com:443?sni=s.example.com&type=ws&path=/p");
  for (const char* changed : {"trojan://pw2@h.example.com:443?sni=s.example.com&type=ws&path=/p",
                              "trojan://pw@h2.example.com:443?sni=s.example.com&type=ws&path=/p",
                              "trojan://pw@h.example.com:8443?sni=s.example.com&type=ws&path=/p",
                              "trojan://pw@h.example.com:443?sni=t.example.com&type=ws&path=/p",
                              "trojan://pw@h.example.com:443?sni=s.example.com&type=ws&path=/q"}) {
    EXPECT_NE(keyOf(changed), base) << changed;
  }
}

}  // namespace
}  // namespace zelk
