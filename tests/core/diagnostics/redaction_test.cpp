#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "core/diagnostics/redactor.h"

using zelk::Redactor;

namespace {

struct Case {
  const char* name;
  QString input;
  QString expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedactionTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactionTable, Redacts) { EXPECT_EQ(Redactor::redact(GetParam().input), GetParam().expected); }

const Case kCases[] = {
    {"vless_link_replaced_whole",
     "dial vless://0d6f0a36-1111@example.com:443?security=reality&pbk=abc#My%20node failed",
     "dial [proxy link redacted] failed"},
    {"link_scheme_ignores_case", "VMESS://eyJhZGQiOiJ4In0=", "[proxy link redacted]"},
    {"link_stops_at_quote", R"(url="trojan://pw@h:443" next)", R"(url="[proxy link redacted]" next)"},
    {"token_query_keeps_name_until_ampersand", "GET /sub?token=s3cr3t&flag=clash",
     "GET /sub?token=[redacted]&flag=clash"},
    {"lone_bearer_token", "header Bearer eyJhbGciOi.J9x-_~+/=", "header [credentials redacted]"},
    {"basic_credentials", "Basic dXNlcjpwYXNz", "[credentials redacted]"},
    {"https_keeps_scheme_and_host", "fetch https://api.example.com/v1/users/42?session=abc#frag done",
     "fetch https://api.example.com/[redacted] done"},
    {"https_without_path", "https://example.com", "https://example.com/[redacted]"},
    {"http_drops_port_and_path", "http://127.0.0.1:9090/configs?force=true", "http://127.0.0.1/[redacted]"},
    {"https_user_info_dropped", "https://alice:pa55@example.com/x", "https://example.com/[redacted]"},
    {"ipv6_host_keeps_brackets", "http://[::1]:9090/version", "http://[::1]/[redacted]"},
    {"unparsable_url", "https://exa%zzmple.com:99999/x", "[URL redacted]"},
    {"terminal_colours_removed", "\x1B[31mred\x1B[0m \x1B[1;32mgreen\x1B[K", "red green"},
    {"password_assignment", "password=hunter2 user=bob", "password=[redacted] user=bob"},
    {"json_quoted_value", R"({"password": "two words", "port": 1})",
     R"({"password": [redacted], "port": 1})"},
    {"single_quoted_secret", "secret: 'a b c';", "secret: [redacted];"},
    {"key_names_ignore_case", "PASSWD=x API-KEY=y apikey=z Access_Token=t",
     "PASSWD=[redacted] API-KEY=[redacted] apikey=[redacted] Access_Token=[redacted]"},
    {"value_stops_at_comma", "refresh_token=r1,next", "refresh_token=[redacted],next"},
    {"private_key_spellings", "private-key: k1 private_key=k2 PrivateKey=k3 private key: k4",
     "private-key: [redacted] private_key=[redacted] PrivateKey=[redacted] private key: [redacted]"},
    {"passphrase", "passphrase=open-sesame", "passphrase=[redacted]"},
    {"pre_shared_keys", "pre-shared-key: p1 pre_shared_key=p2 psk=p3",
     "pre-shared-key: [redacted] pre_shared_key=[redacted] psk=[redacted]"},
    {"uuid", "uuid: 0d6f0a36-5b1c-4b8e-9f00-1234567890ab", "uuid: [redacted]"},
    {"obfs_password", "obfs-password=o1 obfs password: o2",
     "obfs-password=[redacted] obfs password: [redacted]"},
    {"pem_private_key_block",
     "private-key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA\n-----END OPENSSH PRIVATE "
     "KEY-----\nnext",
     "private-key: [redacted]\nnext"},
    {"unterminated_pem_block", "key -----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN", "key [redacted]"},
    {"plain_text_untouched", "Core ready on port 7890: 12 proxies, http and socks",
     "Core ready on port 7890: 12 proxies, http and socks"},
    {"lone_surrogate_does_not_stop_redaction",
     QStringLiteral("password=hunter2 ") + QChar(0xD800) + QStringLiteral(" x"),
     QStringLiteral("password=[redacted] ") + QChar(0xFFFD) + QStringLiteral(" x")},
    {"surrogate_pairs_kept", QStringLiteral("node 🇯🇵 token=t"), QStringLiteral("node 🇯🇵 token=[redacted]")},
    {"control_characters_do_not_hide_secrets", QStringLiteral("a\x01\x02\x7F password=p\x03q"),
     QStringLiteral("a\x01\x02\x7F password=[redacted]")},
};

INSTANTIATE_TEST_SUITE_P(Cases, RedactionTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Redaction, EverySchemeTheClientReadsIsTreatedAsAShareLink) {
  const QStringList schemes = {
      "ss",     "ssr",   "vmess",  "vless", "trojan", "hysteria", "hysteria2",   "hy2", "tuic",      "socks",
      "socks5", "snell", "anytls", "mieru", "sudoku", "masque",   "trusttunnel", "ssh", "wireguard", "wg"};
  for (const QString& scheme : schemes) {
    const QString input = QStringLiteral("import %1://user:secret@10.0.0.1:443?key=v#name ok").arg(scheme);
    EXPECT_EQ(Redactor::redact(input), QStringLiteral("import [proxy link redacted] ok"))
        << scheme.toStdString();
  }
}

TEST(Redaction, NothingSecretSurvivesTheMixedCases) {
  // The order of the replacements lets an earlier one reshape the text a later
  // one sees; whatever the shape, the secret itself must be gone.
  const QStringList inputs = {
      "Authorization: Bearer tok3n-value",
      "https://user:tok3n-value@host.example/path",
      R"({"token":"tok3n-value"})",
      "curl -H 'authorization=tok3n-value' https://x.example/?a=tok3n-value",
  };
  for (const QString& input : inputs) {
    EXPECT_FALSE(Redactor::redact(input).contains("tok3n")) << input.toStdString();
  }
}

// Megabyte inputs shaped to make a backtracking matcher go quadratic or deep;
// each must finish well within the test's time limit and still redact.
TEST(Redaction, LargeAndPathologicalInputsStayLinear) {
  const qsizetype mb = 1 << 20;
  struct Big {
    const char* name;
    QString input;
    QString mustContain;
    QString mustNotContain;
  };
  const QString tail = QStringLiteral(" password=tailsecret");
  const Big cases[] = {
      {"colon_pairs", QStringLiteral("a:").repeated(mb / 2) + tail, "[redacted]", "tailsecret"},
      {"equals_signs", QStringLiteral("=").repeated(mb) + tail, "[redacted]", "tailsecret"},
      {"huge_url", QStringLiteral("https://example.com/") + QString(mb, 'a'),
       "https://example.com/[redacted]", "aaaa"},
      {"huge_share_link", QStringLiteral("vless://") + QString(mb, 'b'), "[proxy link redacted]", "bbbb"},
      {"http_prefix_without_at", QStringLiteral("http://") + QString(mb, 'c') + tail, "[redacted]", "cccc"},
      {"repeated_schemes", QStringLiteral("http://").repeated(mb / 7) + tail, "[redacted]", "tailsecret"},
      {"unclosed_quote_values", QStringLiteral("password=\"").repeated(mb / 10) + tail, "[redacted]",
       "tailsecret"},
      {"key_then_spaces", QStringLiteral("token") + QString(mb, ' ') + tail, "[redacted]", "tailsecret"},
      {"escape_without_final", QStringLiteral("\x1B[") + QString(mb, '0') + '\n' + tail, "[redacted]",
       "tailsecret"},
      {"control_characters", QString(mb, QChar(0x01)) + QString(mb, QChar(0x1B)) + tail, "[redacted]",
       "tailsecret"},
      {"pem_headers_without_end", QStringLiteral("-----BEGIN PRIVATE KEY-----").repeated(mb / 27) + tail,
       "[redacted]", "tailsecret"},
      {"bearer_words", QStringLiteral("Bearer ").repeated(mb / 7) + tail, "[redacted]", "tailsecret"},
  };
  for (const Big& c : cases) {
    const QString out = Redactor::redact(c.input);
    EXPECT_TRUE(out.contains(c.mustContain)) << c.name;
    EXPECT_FALSE(out.contains(c.mustNotContain)) << c.name;
  }
}

TEST(Redaction, FiveMegabyteMessageIsRedactedThroughout) {
  QString input;
  const QString chunk = QStringLiteral("line %1 vless://id@h:1 https://example.com/p?q=%1 token=%1 ok\n");
  while (input.size() < 5 * (1 << 20)) input += chunk.arg(input.size());
  const QString out = Redactor::redact(input);
  EXPECT_FALSE(out.contains("vless://"));
  EXPECT_FALSE(out.contains("?q="));
  EXPECT_FALSE(out.contains(QRegularExpression("token=\\d")));
  EXPECT_EQ(out.count("[proxy link redacted]"), input.count("vless://"));
}

}  // namespace
