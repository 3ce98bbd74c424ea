/*
 * Checks the parameter schema of proxy nodes: which fields a protocol offers, how a field turns
 * editor text into JSON and back, and how values are read from and written into a node entry. Most
 * tests fetch a field list from NodeParameterSchema and look a field up by key with the helper
 * find. The decode rules run as one parameterized test over the rows built by decodeCases.
 * Expected values are mostly compared as dumped JSON text, and since json is the ordered variant
 * here, the order of members is checked along with their values.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "features/nodes/models/node_parameter_schema.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;
using P = NodeProtocol;

// Returns a pointer into the given vector, or nullptr when no field has the key. The pointer holds
// only while that vector lives, so a list used over several statements is first stored in a local.
const NodeParameterField* find(const std::vector<NodeParameterField>& fields, const std::string& key) {
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; });
  return it == fields.end() ? nullptr : &*it;
}

std::vector<std::string> keys(const std::vector<NodeParameterField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

TEST(NodeParameterSchema, FieldCountsAndDefaultPortsPerProtocol) {
  // A row holds a protocol, the exact length of its field list and its default port. Adding or
  // removing a schema field changes the length, so the row must change with it; a field shared by
  // several protocols moves several rows at once.
  const struct {
    P protocol;
    std::size_t fields;
    int port;
  } rows[] = {{P::vlessVision, 48, 443}, {P::vlessReality, 50, 443}, {P::trojan, 45, 443},
              {P::vmess, 50, 443},       {P::hysteria2, 25, 443},    {P::tuic, 29, 443},
              {P::shadowsocks, 21, 443}, {P::shadowsocksR, 13, 443}, {P::socks5, 13, 1080},
              {P::http, 14, 8080},       {P::snell, 18, 8000},       {P::anyTls, 19, 443},
              {P::mieru, 14, 2999},      {P::sudoku, 21, 443},       {P::masque, 25, 443},
              {P::trustTunnel, 23, 443}, {P::ssh, 12, 22},           {P::wireGuard, 22, 51820},
              {P::unknown, 7, 443}};
  for (const auto& row : rows) {
    // Names the protocol in the output of a failing check, since the rows share the same
    // assertions.
    SCOPED_TRACE(keyUtf8(row.protocol));
    const auto fields = NodeParameterSchema::fields(row.protocol);
    EXPECT_EQ(fields.size(), row.fields);
    EXPECT_EQ(NodeParameterSchema::port(row.protocol), row.port);
    // Head first, with the protocol's default port as the port's initial text.
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(keys(fields)[0], "name");
    EXPECT_EQ(fields[1].format, "server");
    // The initial value is editor text, so the numeric port is turned into a string first: 1080 is
    // expected as "1080".
    EXPECT_EQ(fields[2].initial, std::to_string(row.port));
    EXPECT_EQ(fields[2].min, 1);
    EXPECT_EQ(fields[2].max, 65535);
    // A key stands at most once in a list.
    auto k = keys(fields);
    // Sorting puts equal keys side by side, so adjacent_find finds a repeat if there is one. It
    // works on a copy of the keys, which leaves the field order alone.
    std::sort(k.begin(), k.end());
    EXPECT_EQ(std::adjacent_find(k.begin(), k.end()), k.end());
  }
}

TEST(NodeParameterSchema, RealityIsVisionPlusTwoKeysAfterClientFingerprint) {
  auto vision = NodeParameterSchema::fields(P::vlessVision);
  const auto reality = NodeParameterSchema::fields(P::vlessReality);
  EXPECT_EQ(find(vision, "client-fingerprint")->initial, "");
  EXPECT_EQ(find(reality, "client-fingerprint")->initial, "chrome");
  const auto at =
      std::find_if(vision.begin(), vision.end(), [](const auto& f) { return f.key == "client-fingerprint"; });
  // The position is taken from the Vision list but used on the Reality list. That works because
  // both lists agree up to client-fingerprint, and the two extra keys come directly after it,
  // which also accounts for the counts 48 and 50 above.
  const auto index = static_cast<std::size_t>(at - vision.begin());
  EXPECT_EQ(reality[index + 1].key, "reality-opts.public-key");
  EXPECT_TRUE(reality[index + 1].required);
  EXPECT_EQ(reality[index + 2].key, "reality-opts.short-id");
  EXPECT_EQ(find(vision, "tls")->initial, "true");
  EXPECT_EQ(find(NodeParameterSchema::fields(P::vmess), "tls")->initial, "false");
}

TEST(NodeParameterSchema, ProtocolSpecificFieldsAndDefaults) {
  const auto http = NodeParameterSchema::fields(P::http);
  const auto ssh = NodeParameterSchema::fields(P::ssh);
  const auto socks = NodeParameterSchema::fields(P::socks5);
  const auto masque = NodeParameterSchema::fields(P::masque);
  const auto tuic = NodeParameterSchema::fields(P::tuic);
  const auto wg = NodeParameterSchema::fields(P::wireGuard);
  // nullptr means that the protocol does not offer the key. These checks pin down absences, which
  // a count alone would not tie to a particular key.
  EXPECT_EQ(find(http, "udp"), nullptr);
  EXPECT_EQ(find(ssh, "udp"), nullptr);
  EXPECT_EQ(find(ssh, "tls"), nullptr);
  EXPECT_EQ(find(ssh, "skip-cert-verify"), nullptr);
  EXPECT_NE(find(socks, "tls"), nullptr);
  EXPECT_EQ(find(socks, "sni"), nullptr);
  EXPECT_EQ(find(socks, "servername"), nullptr);
  EXPECT_EQ(find(masque, "fingerprint"), nullptr);
  EXPECT_EQ(find(masque, "alpn"), nullptr);
  EXPECT_EQ(find(NodeParameterSchema::fields(P::mieru), "udp")->initial, "false");
  EXPECT_EQ(find(NodeParameterSchema::fields(P::trojan), "udp")->initial, "true");
  // The same key can sit in different sections depending on the protocol, so a field's section
  // cannot be derived from its key.
  EXPECT_EQ(find(tuic, "congestion-controller")->section, "protocol");
  EXPECT_EQ(find(masque, "congestion-controller")->section, "advanced");
  // One key, three rules: private-key is a key32 for WireGuard, base64 for MASQUE, and free text
  // without a format for SSH, where it is also optional.
  EXPECT_EQ(find(wg, "private-key")->format, "key32");
  EXPECT_TRUE(find(wg, "private-key")->required);
  EXPECT_EQ(find(masque, "private-key")->format, "base64");
  EXPECT_EQ(find(ssh, "private-key")->format, "");
  EXPECT_FALSE(find(ssh, "private-key")->required);
  EXPECT_TRUE(find(ssh, "username")->required);
  EXPECT_FALSE(find(socks, "username")->required);
  EXPECT_EQ(find(wg, "allowed-ips")->initial, "0.0.0.0/0,::/0");
  EXPECT_EQ(find(wg, "reserved")->type, NodeFieldType::bytes);
  EXPECT_EQ(find(http, "headers")->type, NodeFieldType::headers);
  // The comparison covers the order of the choices as well as their content.
  EXPECT_EQ(find(NodeParameterSchema::fields(P::trojan), "network")->choices,
            (std::vector<std::string>{"tcp", "ws", "grpc"}));
  // This maximum is 2^32 - 1, above the 2147483647 that an integer field gets by default, so the
  // limit needs a type wider than 32 signed bits.
  EXPECT_EQ(find(NodeParameterSchema::fields(P::vmess), "mkcp-opts.mtu")->max, 4294967295LL);
  EXPECT_EQ(find(NodeParameterSchema::fields(P::sudoku), "httpmask.tls")->initial, "true");
  // The strings builder always carries the list hint.
  EXPECT_EQ(find(ssh, "host-key")->hint, "h2,http/1.1");
}

TEST(NodeParameterSchema, LabelsAndProtocolList) {
  EXPECT_EQ(NodeParameterSchema::label(P::vlessVision), "VLESS / TLS / Vision");
  EXPECT_EQ(NodeParameterSchema::label(P::shadowsocksR), "ShadowsocksR");
  EXPECT_EQ(NodeParameterSchema::label(P::anyTls), "AnyTLS");
  const auto& list = NodeParameterSchema::protocols();
  // The count table above has 19 rows, these 18 protocols plus P::unknown.
  ASSERT_EQ(list.size(), 18u);
  EXPECT_EQ(list.front(), P::vlessVision);
  EXPECT_EQ(list.back(), P::wireGuard);
}

TEST(NodeParameterSchema, VisibilityFollowsTheControllingField) {
  const auto ss = NodeParameterSchema::fields(P::shadowsocks);
  // Returns the plugin option keys that are visible for the given editor values, in field order.
  // rfind with position 0 looks for a match at the start of the key only, so it acts as a prefix
  // test.
  const auto shown = [&](const std::map<std::string, std::string>& values) {
    std::vector<std::string> out;
    for (const auto& f : ss)
      if (f.key.rfind("plugin-opts.", 0) == 0 && f.visible(values)) out.push_back(f.key);
    return out;
  };
  // A missing controlling value and an empty one give the same result: no plugin option is shown.
  EXPECT_TRUE(shown({}).empty());
  EXPECT_TRUE(shown({{"plugin", ""}}).empty());
  EXPECT_EQ(shown({{"plugin", "shadow-tls"}}),
            (std::vector<std::string>{"plugin-opts.host", "plugin-opts.password", "plugin-opts.version"}));
  const auto hysteria2 = NodeParameterSchema::fields(P::hysteria2);
  const auto obfsPassword = find(hysteria2, "obfs-password");
  EXPECT_FALSE(obfsPassword->visible({}));
  EXPECT_FALSE(obfsPassword->visible({{"obfs", ""}}));
  EXPECT_TRUE(obfsPassword->visible({{"obfs", "gecko"}}));
}

// Returns a copy. The list is a temporary that lives until the end of the return expression, so
// the field is copied out before find's pointer goes stale.
NodeParameterField fieldOf(P protocol, const std::string& key) {
  return *find(NodeParameterSchema::fields(protocol), key);
}

struct DecodeCase {
  const char* what;
  NodeParameterField field;
  const char* input;
  // May be nullptr when fails is false; then the case only requires that decoding does not throw.
  // A failing case needs a message here.
  const char* result;  // JSON text of the value, or the error message
  bool fails;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// DecodeCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

// Leaves min and max untouched so that the defaults of NodeParameterField show up in the error
// message: decoding "-1" reports the range 0–2147483647.
NodeParameterField plainInteger() {
  NodeParameterField f;
  f.key = "n";
  f.type = NodeFieldType::integer;
  return f;
}

// Sets only the key and the format, so a format rule is tested apart from the protocols that use
// it. The format name also appears in the error, as in "Invalid cidr".
NodeParameterField textWithFormat(const char* key, const char* format) {
  NodeParameterField f;
  f.key = key;
  f.format = format;
  return f;
}

std::vector<DecodeCase> decodeCases() {
  const auto port = fieldOf(P::socks5, "port");
  const auto password = fieldOf(P::trojan, "password");
  const auto sni = fieldOf(P::trojan, "sni");
  const auto tls = fieldOf(P::vmess, "tls");
  const auto alpn = fieldOf(P::trojan, "alpn");
  const auto reserved = fieldOf(P::wireGuard, "reserved");
  const auto headers = fieldOf(P::http, "headers");
  const auto flow = fieldOf(P::vlessVision, "flow");
  const auto wgKey = fieldOf(P::wireGuard, "public-key");
  const auto realityKey = fieldOf(P::vlessReality, "reality-opts.public-key");
  // 43 characters without padding, the length of 32 bytes in base64. The standard form used in the
  // cases below differs only by the closing "=". WireGuard's field adds that padding and Reality's
  // field removes it.
  const std::string key32Url = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
  const std::string hex64 = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  // DecodeCase stores bare const char pointers, and the tests run after this function has
  // returned. The strings must therefore outlive the call, which a plain local would not.
  static std::vector<std::string> keep;  // owns the texts built here
  // The cases refer to these by index: 0 is the key, 1 the fingerprint as 32 colon-separated
  // pairs, 2 the fingerprint as 64 plain digits.
  keep = {key32Url,
          "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
          hex64};
  // Some neighbouring cases mark a boundary. For alpn, "h2, http/1.1,," and a newline yields two
  // entries because empty pieces are dropped. A header name is trimmed but its value keeps the
  // leading space, so "X-Test = b" gives " b". A lone "30" passes as range while "2090" fails as
  // port-range, and range accepts 70000, beyond the port limit. A table needs two x, two p and
  // four v: "xxxvvpvv" has three x and one p, so it is refused.
  return {
      {"port_in_range", port, " 1080 ", "1080", false},
      {"port_zero", port, "0", "Integer / 整数 1–65535", true},
      {"default_max_in_message", plainInteger(), "-1", "Integer / 整数 0–2147483647", true},
      {"integer_not_a_number", port, "80x", "Integer / 整数 1–65535", true},
      {"required_empty", port, "  ", "Required / 必填", true},
      {"optional_empty_is_none", sni, "  ", "null", false},
      {"secret_keeps_spaces", password, " p w ", R"(" p w ")", false},
      {"text_trimmed", sni, " a.example.com ", R"("a.example.com")", false},
      {"boolean_capitals_refused", tls, "TRUE", "Boolean / 布尔值", true},
      {"boolean_tls_word", tls, "tls", "true", false},
      {"boolean_off", tls, "off", "false", false},
      {"strings_split_and_dropped", alpn, "h2, http/1.1,,\n", R"(["h2","http/1.1"])", false},
      {"strings_of_spaces_is_none", alpn, "   ", "null", false},
      {"bytes_three", reserved, "1, 2,3", "[1,2,3]", false},
      {"bytes_two", reserved, "1,2", "Three bytes, 0–255 / 三个 0–255 整数", true},
      {"bytes_256", reserved, "1,2,256", "Three bytes, 0–255 / 三个 0–255 整数", true},
      {"headers_name_trimmed_value_kept", headers, "Host=a\r\nX-Test = b", R"({"Host":"a","X-Test":" b"})",
       false},
      {"headers_line_starting_with_equals", headers, "=a",
       "One Header=value per line / 每行填写 Header=value", true},
      {"headers_name_with_space", headers, "X Y=a", "One Header=value per line / 每行填写 Header=value",
       true},
      {"headers_duplicate", headers, "A=1\nA=2", "Duplicate header / 请求头重复", true},
      {"choice_outside", flow, "xtls-rprx-direct", "Select a supported value / 请选择支持的值", true},
      {"key32_url_safe_to_standard", wgKey, keep[0].c_str(),
       R"("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=")", false},
      {"key32_reality_stays_url_safe", realityKey, "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
       R"("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8")", false},
      {"key32_wrong_length", wgKey, "AAAA", "Invalid key32 / 格式无效", true},
      {"fingerprint_with_colons", textWithFormat("f", "fingerprint"), keep[1].c_str(), nullptr, false},
      {"fingerprint_plain", textWithFormat("f", "fingerprint"), keep[2].c_str(), nullptr, false},
      {"short_id_even", textWithFormat("s", "short-id"), "ab", R"("ab")", false},
      {"short_id_odd", textWithFormat("s", "short-id"), "abc", "Invalid short-id / 格式无效", true},
      {"short_id_too_long", textWithFormat("s", "short-id"), "0123456789abcdef01",
       "Invalid short-id / 格式无效", true},
      {"ports_list", textWithFormat("p", "ports"), "443,8443-8453", R"("443,8443-8453")", false},
      {"ports_reversed_range", textWithFormat("p", "ports"), "8453-8443", "Invalid ports / 格式无效", true},
      {"ports_zero", textWithFormat("p", "ports"), "0", "Invalid ports / 格式无效", true},
      {"port_range_single", textWithFormat("p", "port-range"), "2090", "Invalid port-range / 格式无效", true},
      {"range_single", textWithFormat("p", "range"), "30", R"("30")", false},
      {"range_pair_unbounded", textWithFormat("p", "range"), "20-70000", R"("20-70000")", false},
      {"cidr_without_prefix", textWithFormat("c", "cidr"), "10.0.0.0", "Invalid cidr / 格式无效", true},
      {"cidr_v4", textWithFormat("c", "cidr"), "10.0.0.0/8", R"("10.0.0.0/8")", false},
      {"ipv4_refuses_v6", textWithFormat("c", "ipv4"), "fd00::2", "Invalid ipv4 / 格式无效", true},
      {"ipv6_prefix_129", textWithFormat("c", "ipv6"), "fd00::2/129", "Invalid ipv6 / 格式无效", true},
      {"ipv6_with_prefix", textWithFormat("c", "ipv6"), "fd00::2/128", R"("fd00::2/128")", false},
      {"server_with_scheme", textWithFormat("s", "server"), "a://b", "Invalid server / 格式无效", true},
      {"server_with_space", textWithFormat("s", "server"), "a b", "Invalid server / 格式无效", true},
      {"uuid_any_case", textWithFormat("u", "uuid"), "B831381D-6324-4d53-ad4f-8cda48b30811",
       R"("B831381D-6324-4d53-ad4f-8cda48b30811")", false},
      {"uuid_short", textWithFormat("u", "uuid"), "b831381d-6324-4d53-ad4f", "Invalid uuid / 格式无效", true},
      {"bandwidth_with_unit", textWithFormat("b", "bandwidth"), "100 Mbps", R"("100 Mbps")", false},
      {"bandwidth_decimal_lower", textWithFormat("b", "bandwidth"), "1.5gbps", R"("1.5gbps")", false},
      {"bandwidth_unit_only", textWithFormat("b", "bandwidth"), "Mbps", "Invalid bandwidth / 格式无效", true},
      {"table_ok", textWithFormat("t", "table"), "xpxvvpvv", R"("xpxvvpvv")", false},
      {"table_counts_wrong", textWithFormat("t", "table"), "xxxvvpvv", "Invalid table / 格式无效", true},
      {"base64_empty_bytes", textWithFormat("k", "base64"), "====", "Invalid base64 / 格式无效", true},
  };
}

class FieldDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(FieldDecode, GivesValueOrMessage) {
  const auto& c = GetParam();
  if (c.fails) {
    // Caught by hand rather than with EXPECT_THROW because the message text is compared too. An
    // exception of another type is not caught here and fails the test.
    try {
      const auto value = c.field.decode(c.input);
      FAIL() << "decoded to " << value.dump();
    } catch (const FormatError& error) {
      EXPECT_STREQ(error.what(), c.result);
    }
  } else {
    const json value = c.field.decode(c.input);
    if (c.result) {
      // dump() without arguments writes compact JSON, so the expected texts contain no spaces
      // between tokens.
      EXPECT_EQ(value.dump(), c.result);
    }
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, FieldDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(NodeParameterField, EncodeIsTheEditorText) {
  // One headers field encodes every value below, which shows that the output follows the JSON type
  // of the value: objects become Name=value lines, arrays are joined with commas, and null becomes
  // the empty text.
  const auto headers = fieldOf(P::http, "headers");
  EXPECT_EQ(headers.encode(json::parse(R"({"A":"1","B":" 2"})")), "A=1\nB= 2");
  EXPECT_EQ(headers.encode(json::parse(R"(["h2","http/1.1"])")), "h2,http/1.1");
  EXPECT_EQ(headers.encode(true), "true");
  EXPECT_EQ(headers.encode(42), "42");
  EXPECT_EQ(headers.encode(nullptr), "");
  // Decoding what encode wrote gives the value back.
  const auto value = headers.decode(headers.encode(json::parse(R"({"A":"1","B":" 2"})")));
  EXPECT_EQ(value.dump(), R"({"A":"1","B":" 2"})");
}

TEST(NodeParameterSchema, DottedPathsReadAndWrite) {
  json entry =
      json::parse(R"({"type":"vless","ws-opts":{"path":"/","headers":{"Host":"a","X":"b"}},"port":1})");
  const json shared = entry["ws-opts"];
  EXPECT_EQ(NodeParameterSchema::read(entry, "ws-opts.headers.Host"), "a");
  // port holds a number, so there is nothing to descend into; the read gives null instead of
  // throwing, just as for a missing member.
  EXPECT_TRUE(NodeParameterSchema::read(entry, "port.x").is_null());
  EXPECT_TRUE(NodeParameterSchema::read(entry, "missing.x").is_null());

  NodeParameterSchema::write(entry, "ws-opts.headers.Host", "b");
  EXPECT_EQ(entry["ws-opts"]["headers"]["Host"], "b");
  EXPECT_EQ(shared["headers"]["Host"], "a");  // the copy taken before is untouched

  // Writing null removes the member instead of storing a null. The sibling X and its parent object
  // stay.
  NodeParameterSchema::write(entry, "ws-opts.headers.Host", nullptr);
  EXPECT_EQ(entry["ws-opts"].dump(), R"({"path":"/","headers":{"X":"b"}})");

  // A member that is not an object on the way is replaced by one.
  NodeParameterSchema::write(entry, "port.inner", 5);
  EXPECT_EQ(entry["port"].dump(), R"({"inner":5})");
}

TEST(NodeParameterSchema, ApplyLinkOptionsEdges) {
  // An unknown type still gets the Head, UDP and Tail fields.
  json entry = json::parse(R"({"name":"n","type":"other","server":"s","port":1})");
  // The text "off" becomes false and "1" becomes true. The port already in the entry is kept, so
  // the option "9" has no effect. udp lands before tfo although nlohmann::json keeps its keys
  // sorted, so the order is not taken from the options.
  NodeParameterSchema::applyLinkOptions(entry,
                                        nlohmann::json::parse(R"({"udp":"off","tfo":"1","port":"9"})"));
  EXPECT_EQ(entry.dump(), R"({"name":"n","type":"other","server":"s","port":1,"udp":false,"tfo":true})");

  // A type that is not text is a type error.
  json bad = json::parse(R"({"type":5})");
  EXPECT_THROW(NodeParameterSchema::applyLinkOptions(bad, nlohmann::json::object()), FormatError);

  // The caller's options are never changed by the plugin split.
  const nlohmann::json options = nlohmann::json::parse(R"({"plugin":"obfs-local;obfs=tls"})");
  json ss = json::parse(R"({"type":"ss"})");
  // The text is split at the semicolon: obfs-local becomes the plugin name obfs, and obfs=tls
  // becomes the mode member of plugin-opts.
  NodeParameterSchema::applyLinkOptions(ss, options);
  EXPECT_EQ(options.dump(), R"({"plugin":"obfs-local;obfs=tls"})");
  EXPECT_EQ(ss.dump(), R"({"type":"ss","plugin":"obfs","plugin-opts":{"mode":"tls"}})");

  // The VMess tls convention: "tls" is true, the empty text and "none" false.
  for (const char* off : {R"({"tls":""})", R"({"tls":"none"})"}) {
    // Starts from true, so the check passes only if the option really overwrites the value; an
    // empty text must not be skipped as if it were absent.
    json vmess = json::parse(R"({"type":"vmess","tls":true})");
    NodeParameterSchema::applyLinkOptions(vmess, nlohmann::json::parse(off));
    EXPECT_EQ(vmess["tls"], false) << off;
  }

  // The mieru transport is read without regard to case, as the link reading does.
  json mieru = json::parse(R"({"type":"mieru"})");
  NodeParameterSchema::applyLinkOptions(mieru, nlohmann::json::parse(R"({"transport":"udp"})"));
  // The lower-case option is stored in upper case, not as it was given.
  EXPECT_EQ(mieru["transport"], "UDP");
}

}  // namespace
}  // namespace zelk
