/*
 * Feeds share links and larger texts to NodeLinkParser and checks what comes back. Accepted links
 * are compared field by field, refused ones by the exact message they raise, each from a table
 * with one row per test. The later tests take whole texts, where the two entry points differ: an
 * import stops at its first bad line and drops repeats, while a subscription skips what it cannot
 * read and keeps repeats. The parser is called through static functions, so the tests share no
 * object.
 */
#include <gtest/gtest.h>

#include "features/nodes/services/node_link_parser.h"

namespace zelk {
namespace {

struct ReadCase {
  const char* what;
  const char* link;
  NodeProtocol protocol;
  // Expected name after percent decoding. Without a fragment a label for the protocol is used, yet
  // a bare # at the end gives an empty name, as in ss_bracketed_server. The tuic fragment that
  // cannot be decoded stays as written.
  const char* name;
  const char* server;
  int port;
  // True needs a mark in the link's own data, such as tls=1 or security=REALITY. The trojan row
  // and the plain https row expect false.
  bool tls;
};
// GoogleTest finds this through the argument's namespace and prints the label; without it a
// failing row would be shown as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

const ReadCase kReads[] = {
    {"trojan_trimmed_with_escaped_name", "  trojan://pw@192.0.2.1:443#A%20B \n", NodeProtocol::trojan, "A B",
     "192.0.2.1", 443, false},
    {"reality_in_capitals", "vless://u@h.example.com:443?security=REALITY", NodeProtocol::vlessReality,
     "VLESS-R 节点", "h.example.com", 443, true},
    {"vless_without_security", "vless://u@h.example.com:443?flow=xtls-rprx-vision", NodeProtocol::vlessVision,
     "VLESS-V 节点", "h.example.com", 443, false},
    {"http_default_port", "http://h.example.com", NodeProtocol::http, "HTTP 节点", "h.example.com", 80,
     false},
    {"https_default_port_no_tls", "https://h.example.com", NodeProtocol::http, "HTTP 节点", "h.example.com",
     443, false},
    {"https_tls_param", "https://h.example.com?tls=1", NodeProtocol::http, "HTTP 节点", "h.example.com", 443,
     true},
    {"hy2_alias", "hy2://pw@[2001:db8::1]:8443#hy", NodeProtocol::hysteria2, "hy", "2001:db8::1", 8443,
     false},
    {"fragment_that_does_not_decode", "tuic://u:p@h.example.com:443#50%", NodeProtocol::tuic, "50%",
     "h.example.com", 443, false},
    {"ss_plain", "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#x", NodeProtocol::shadowsocks, "x", "192.0.2.1",
     8388, false},
    {"ss_slash_before_plugin_query",
     "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388/?plugin=obfs-local%3Bobfs%3Dhttp#x",
     NodeProtocol::shadowsocks, "x", "192.0.2.1", 8388, false},
    {"ss_slash_after_bracketed_server", "ss://YWVzLTI1Ni1nY206cGFzcw@[::1]:8388/#y",
     NodeProtocol::shadowsocks, "y", "::1", 8388, false},
    {"ss_legacy_base64", "ss://YWVzLTI1Ni1nY206cGFzc0AxOTIuMC4yLjE6ODM4OA==", NodeProtocol::shadowsocks,
     "SS 节点", "192.0.2.1", 8388, false},
    {"ss_bracketed_server", "ss://YWVzLTI1Ni1nY206cGFzcw@[::1]:8388#", NodeProtocol::shadowsocks, "", "::1",
     8388, false},
    // {"add":"[2001:db8::5]","port":"443","name":"N","tls":"TLS"}: no "ps", so "name" names it.
    {"vmess_port_as_text",
     "vmess://eyJhZGQiOiJbMjAwMTpkYjg6OjVdIiwicG9ydCI6IjQ0MyIsIm5hbWUiOiJOIiwidGxzIjoiVExTIn0",
     NodeProtocol::vmess, "N", "2001:db8::5", 443, true},
    // 198.51.100.9:8389:origin:aes-256-cfb:plain:cGFzcw/?remarks=<base64 of 日本>
    {"ssr_remarks",
     "ssr://MTk4LjUxLjEwMC45OjgzODk6b3JpZ2luOmFlcy0yNTYtY2ZiOnBsYWluOmNHRnpjdy8_cmVtYXJrcz01cGVsNXB5cw",
     NodeProtocol::shadowsocksR, "日本", "198.51.100.9", 8389, false},
    {"wg_fallback_port", "wg://key@wg.example.com", NodeProtocol::wireGuard, "WireGuard 节点",
     "wg.example.com", 51820, false},
};

class Reads : public testing::TestWithParam<ReadCase> {};

TEST_P(Reads, GiveNameProtocolServerPortAndTls) {
  const auto& c = GetParam();
  const ParsedNodeLink parsed = NodeLinkParser::parse(QString::fromUtf8(c.link));
  EXPECT_EQ(parsed.protocol, c.protocol);
  EXPECT_EQ(parsed.name, QString::fromUtf8(c.name));
  EXPECT_EQ(parsed.server, QString::fromUtf8(c.server));
  EXPECT_EQ(parsed.port, c.port);
  EXPECT_EQ(parsed.tls, c.tls);
  // Trimming is the one change made to the stored link: an alias such as hy2, the query and the
  // fragment stay as pasted.
  EXPECT_EQ(parsed.link, QString::fromUtf8(c.link).trimmed());
  EXPECT_FALSE(parsed.hasMetadata);
  EXPECT_EQ(parsed.ipType, NodeIpType::unknown);
}

// The labels become test names, so each must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Links, Reads, testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.what); });

struct RefusalCase {
  const char* what;
  const char* link;
  const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

// Schemes are matched by case: SOCKS5 is refused, and the message quotes the text before ://, or
// the whole text when there is no scheme. A reality link without a port gets the vless-vision
// message. After an ss port a single slash is accepted in the table above, but two slashes or a
// path are refused here.
const RefusalCase kRefusals[] = {
    {"empty", " \t ", "链接为空"},
    {"prefix_case", "SOCKS5://h.example.com", "不支持的协议：SOCKS5"},
    {"no_scheme", "abc", "不支持的协议：abc"},
    {"vless_without_port", "vless://u@h.example.com", "vless-vision 链接缺少 host/port"},
    {"reality_without_port_says_vision", "vless://u@h.example.com?security=reality",
     "vless-vision 链接缺少 host/port"},
    {"trojan_port_zero", "trojan://p@h.example.com:0", "trojan 链接缺少 host/port"},
    {"ss_path_after_port", "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388/x?plugin=x", "ss server/port 无效"},
    {"ss_two_slashes_after_port", "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388//?plugin=x",
     "ss server/port 无效"},
    {"ss_not_base64_without_at", "ss://not*base64", "ss 链接缺少 @"},
    {"ss_without_port", "ss://YWVzLTI1Ni1nY206cGFzcw@host", "ss 链接缺少端口"},
    {"ss_port_out_of_range", "ss://YWVzLTI1Ni1nY206cGFzcw@host:70000", "ss server/port 无效"},
    {"ssr_too_few_pieces", "ssr://YTpiOmM", "ssr 链接格式无效"},
    {"vmess_tag_after_payload", "vmess://eyJhZGQiOiJhIiwicG9ydCI6NDQzfQ#tag",
     "vmess base64 解码失败: Invalid base64 data"},
    {"vmess_array", "vmess://WzEsMl0", "vmess JSON 格式错误"},
    {"vmess_port_zero", "vmess://eyJhZGQiOiJhIiwicG9ydCI6MH0", "vmess 缺少 add/port"},
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, RaiseTheirMessage) {
  try {
    const auto parsed = NodeLinkParser::parse(QString::fromUtf8(GetParam().link));
    FAIL() << parsed.toString().toStdString();
  } catch (const NodeLinkParseException& error) {
    EXPECT_EQ(error.message(), QString::fromUtf8(GetParam().message));
    EXPECT_EQ(error.toString(),
              QStringLiteral("NodeLinkParseException: ") + QString::fromUtf8(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Refusals, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(NodeLinkParser, ReaderErrorsPassThroughAndTryParseSwallowsThem) {
  // A trojan port of 99999 raises FormatError, while the table above gives the ss link with port
  // 70000 a message of its own. A bad escape in an ss fragment raises FormatError too, although a
  // tuic fragment with one is kept as raw text.
  EXPECT_THROW(NodeLinkParser::parse(QStringLiteral("trojan://p@h:99999")), FormatError);
  EXPECT_THROW(NodeLinkParser::parse(QStringLiteral("trojan://p@h:443?sni=%G1")), FormatError);
  EXPECT_THROW(NodeLinkParser::parse(QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzcw@h:1#%zz")), FormatError);
  EXPECT_FALSE(NodeLinkParser::tryParse(QStringLiteral("trojan://p@h:99999")));
  EXPECT_FALSE(NodeLinkParser::tryParse(QStringLiteral("vmess://e30")));  // {} lacks add and port
  EXPECT_EQ(NodeLinkParser::parse(QStringLiteral("socks://u@h.example.com")).toString(),
            "ParsedNodeLink(SOCKS5 节点, socks5, h.example.com:1080)");
}

TEST(NodeLinkParser, ImportReportsTheFirstBadLineAndDropsRepeats) {
  const QString link = QStringLiteral("trojan://p@h.example.com:443#a");
  const QString text =
      QStringLiteral("\r\n  ") + link + QStringLiteral("  \n\r") + link + QStringLiteral("\nbad");
  try {
    NodeLinkParser::parseImport(text);
    FAIL();
  } catch (const NodeLinkParseException& error) {
    EXPECT_EQ(error.message(), QStringLiteral("第 5 行链接无效，请检查协议、服务器和端口"));
  }
  // Cutting four characters removes the newline and "bad". Two equal links remain, and the import
  // returns one.
  const auto links = NodeLinkParser::parseImport(text.left(text.size() - 4));
  ASSERT_EQ(links.size(), 1);
  EXPECT_EQ(links[0].link, link);
  try {
    NodeLinkParser::parseImport(QStringLiteral(" \n\n "));
    FAIL();
  } catch (const NodeLinkParseException& error) {
    EXPECT_EQ(error.message(), QStringLiteral("请粘贴节点链接"));
  }
}

TEST(NodeLinkParser, SubscriptionKeepsReadableLines) {
  const QString tuic = QStringLiteral("tuic://u:p@t.example.com:443#t");
  const auto links = NodeLinkParser::parseSubscription(QStringLiteral("# comment\r\n\r\nvmess://!!!\n") +
                                                       tuic + QStringLiteral("\n") + tuic);
  // Both tuic lines survive because repeats are kept here. The comment, the blank line and the
  // unreadable vmess line disappear without an error.
  ASSERT_EQ(links.size(), 2);
  EXPECT_EQ(links[0].protocol, NodeProtocol::tuic);
}

TEST(NodeLinkParser, HostileTextDoesNotHangOrCrash) {
  // Megabytes of noise, a long line of escapes and deep JSON all read as nothing.
  QString noise;
  for (int i = 0; i < 20000; ++i) noise += QStringLiteral("vless://%zz@\x01[::::]:99999?a=%%%&b#\n");
  EXPECT_TRUE(NodeLinkParser::parseSubscription(noise).isEmpty());
  // Valid base64 around 200,000 opening brackets, so the nesting itself is what the JSON reader
  // has to refuse.
  const QString deep = QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(200000, '[').toBase64());
  EXPECT_THROW(NodeLinkParser::parse(deep), FormatError);
}

}  // namespace
}  // namespace zelk
