// Random valid editor values for every protocol: build the link, read it back
// as the program does, and the values come back. Runs a fixed number of rounds
// under ctest; the sanitizer script runs it for a bounded time with a fresh
// seed (ZELK_CODEC_ROUNDTRIP_SECONDS, ZELK_CODEC_ROUNDTRIP_SEED).
#include <chrono>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "core/text/base64_codec.h"
#include "features/nodes/models/node_parameter_codec.h"
#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/services/node_link_parser.h"

namespace zelk {
namespace {

using P = NodeProtocol;

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : m_rng(seed) {}

  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }
  bool chance(int percent) { return number(1, 100) <= percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(number(0, static_cast<int>(items.size()) - 1))];
  }

  std::string bytes(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(number(0, 255)));
    return out;
  }
  std::string hex(int digits, bool upper = false) {
    std::string out;
    for (int i = 0; i < digits; ++i)
      out.push_back((upper ? "0123456789ABCDEF" : "0123456789abcdef")[number(0, 15)]);
    return out;
  }

  // Text with the characters links must escape, blanks inside and non-ASCII.
  std::string words(bool edgesMayBeBlank, int maxPieces = 4) {
    static const std::vector<std::string> pieces = {
        "a", "Zz", "0", "9", " ", "-", "_", ".", "~",    "/", "?",  "#",  "&",  "=", "+", "%", "%41", "@",
        ":", ";",  "!", "'", "(", "*", "[", "]", "中文", "é", "\t", "\"", "\\", "<", "$", "|", "^"};
    std::string out;
    const int count = number(1, maxPieces);
    for (int i = 0; i < count; ++i) out += pick(pieces);
    if (!edgesMayBeBlank) {
      while (!out.empty() && (out.front() == ' ' || out.front() == '\t')) out.erase(0, 1);
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      if (out.empty()) out = "x";
    }
    return out;
  }

  std::string token() {
    static const std::vector<std::string> pieces = {"a", "B",   "7",  "-",        ".", "_",
                                                    "!", "x-y", "h2", "http/1.1", "中"};
    std::string out;
    for (int i = number(1, 3); i > 0; --i) out += pick(pieces);
    return out;
  }

  std::string server() {
    switch (number(0, 2)) {
      case 0:
        return "h" + std::to_string(number(0, 999)) + ".ex-ample.com";
      case 1:
        return std::to_string(number(1, 223)) + "." + std::to_string(number(0, 255)) + ".0." +
               std::to_string(number(1, 254));
      default:
        return "2001:db8::" + hex(number(1, 4));
    }
  }

  std::string ipv4() {
    return "10." + std::to_string(number(0, 255)) + ".0.2" +
           (chance(50) ? "/" + std::to_string(number(0, 32)) : "");
  }
  std::string ipv6() {
    return "fd00::" + hex(number(1, 4)) + (chance(50) ? "/" + std::to_string(number(0, 128)) : "");
  }

  std::string formatted(const NodeParameterField& field) {
    const std::string& f = field.format;
    if (f == "server") return server();
    if (f == "uuid") return hex(8) + "-" + hex(4) + "-" + hex(4, chance(50)) + "-" + hex(4) + "-" + hex(12);
    if (f == "key32") {
      const std::string key = bytes(32);
      return field.key.rfind("reality-opts.", 0) == 0 ? base64::encodeUrlNoPad(key) : base64::encode(key);
    }
    if (f == "base64") return base64::encode(bytes(number(1, 48)));
    if (f == "short-id") return hex(2 * number(0, 8));
    if (f == "fingerprint") return hex(64, chance(50));
    if (f == "ipv4") return ipv4();
    if (f == "ipv6") return ipv6();
    if (f == "cidr")
      return chance(50) ? "10.0.0.0/" + std::to_string(number(0, 32))
                        : "fd00::/" + std::to_string(number(0, 128));
    if (f == "ports") {
      const int a = number(1, 60000);
      return std::to_string(a) +
             (chance(50) ? "," + std::to_string(a) + "-" + std::to_string(a + number(0, 100)) : "");
    }
    if (f == "port-range" || f == "range") {
      const int a = number(1, 60000);
      if (f == "range" && chance(50)) return std::to_string(a);
      return std::to_string(a) + "-" + std::to_string(a + number(0, 1000));
    }
    if (f == "bandwidth")
      return std::to_string(number(1, 999)) +
             pick(std::vector<std::string>{"", " Mbps", "kbps", " Gbps", ".5 mbps"});
    if (f == "table") {
      std::string t = "xxppvvvv";
      std::shuffle(t.begin(), t.end(), m_rng);
      return t;
    }
    return words(field.secret);
  }

  std::string value(const NodeParameterField& field) {
    switch (field.type) {
      case NodeFieldType::text:
        return formatted(field);
      case NodeFieldType::integer: {
        const std::int64_t high = std::min<std::int64_t>(field.max.value_or(2147483647), field.min + 100000);
        return std::to_string(field.min + number(0, static_cast<int>(high - field.min)));
      }
      case NodeFieldType::boolean:
        return chance(50) ? "true" : "false";
      case NodeFieldType::choice:
        return pick(field.choices);
      case NodeFieldType::strings: {
        std::string out;
        for (int i = number(0, 3); i > 0; --i)
          out += (out.empty() ? "" : ",") + (field.format.empty() ? token() : formatted(field));
        return out;
      }
      case NodeFieldType::bytes:
        return std::to_string(number(0, 255)) + "," + std::to_string(number(0, 255)) + "," +
               std::to_string(number(0, 255));
      case NodeFieldType::headers: {
        std::string out;
        const int lines = number(0, 3);
        for (int i = 0; i < lines; ++i)
          out += (i ? "\n" : "") + ("X-H" + std::to_string(i)) + "=" + words(false);
        return out;
      }
    }
    return {};
  }

  std::mt19937_64& rng() { return m_rng; }

 private:
  std::mt19937_64 m_rng;
};

// Values a user could save: random visible fields, hidden ones left as shown,
// and the cross-field rules satisfied.
NodeEditorValues randomValues(P protocol, Generator& g) {
  const auto fields = NodeParameterSchema::fields(protocol);
  NodeEditorValues values = NodeParameterCodec::values(protocol);
  for (const auto& field : fields) {
    if (field.required || g.chance(60)) values[field.key] = g.value(field);
  }
  values["name"] = g.words(false, 6);
  values["server"] = protocol == P::shadowsocksR ? "192.0.2." + std::to_string(g.number(1, 254)) : g.server();
  if (protocol == P::tuic && g.chance(40)) values["_tuic-version"] = "4";
  for (const auto& field : fields) {
    if (!field.visible(values)) values[field.key] = field.initial;
  }
  const auto isVless = protocol == P::vlessVision || protocol == P::vlessReality;
  if (isVless && values["flow"] == "xtls-rprx-vision") {
    values["tls"] = "true";
    values["network"] = "tcp";
  }
  if (protocol == P::vlessReality) values["tls"] = "true";
  if (isVless) {
    for (const auto& field : fields) {
      if (!field.visible(values)) values[field.key] = field.initial;
    }
  }
  if (protocol == P::snell && std::stoi(values["version"].empty() ? "4" : values["version"]) < 3)
    values["udp"] = "false";
  if (protocol == P::masque && values["network"] == "h3-l4proxy") values["udp"] = "false";
  if ((protocol == P::masque || protocol == P::wireGuard) && values["ip"].empty() && values["ipv6"].empty())
    values["ip"] = g.ipv4();
  // Only key text is taken as a private key (a path is left out).
  if (protocol == P::ssh && !values["private-key"].empty())
    values["private-key"] = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64::encode(g.bytes(24)) +
                            "\n-----END OPENSSH PRIVATE KEY-----\n";
  if (protocol == P::ssh && values["password"].empty() && values["private-key"].empty())
    values["password"] = "pw";
  if (protocol == P::sudoku && !values["padding-min"].empty() && !values["padding-max"].empty() &&
      std::stoi(values["padding-max"]) < std::stoi(values["padding-min"]))
    std::swap(values["padding-min"], values["padding-max"]);
  if (protocol == P::shadowsocks && values["cipher"].rfind("2022-", 0) == 0) {
    const int length = values["cipher"] == "2022-blake3-aes-128-gcm" ? 16 : 32;
    values["password"] = base64::encode(g.bytes(length));
    if (g.chance(30)) values["password"] += ":" + base64::encodeUrlNoPad(g.bytes(length));
  }
  if (values.count("encryption") && values["encryption"] == "none") values["encryption"] = "";
  return values;
}

// What the readers fill in for options a link leaves out; the connection is
// the same either way.
NodeEditorValues readerDefaults(P protocol, NodeEditorValues expected) {
  const bool isVless = protocol == P::vlessVision || protocol == P::vlessReality;
  if ((protocol == P::trojan || protocol == P::hysteria2 ||
       (protocol == P::http && expected["tls"] == "true")) &&
      expected["sni"].empty())
    expected["sni"] = expected["server"];
  if (isVless && expected["flow"] == "xtls-rprx-vision" && expected["packet-encoding"].empty())
    expected["packet-encoding"] = "xudp";
  if (protocol == P::vlessReality && expected["client-fingerprint"].empty())
    expected["client-fingerprint"] = "chrome";
  const std::string network = expected.count("network") ? expected["network"] : "";
  for (const char* key : {"ws-opts.path", "h2-opts.path", "xhttp-opts.path", "http-opts.path"}) {
    const std::string k(key);
    if (expected.count(k) && network == k.substr(0, k.find('-')) && expected[k].empty()) expected[k] = "/";
  }
  if (isVless && !expected["servername"].empty()) {
    if (network == "h2" && expected["h2-opts.host"].empty())
      expected["h2-opts.host"] = expected["servername"];
    if (network == "xhttp" && expected["xhttp-opts.host"].empty())
      expected["xhttp-opts.host"] = expected["servername"];
  }
  if (protocol == P::mieru && !expected["port-range"].empty()) expected["port"] = "2999";
  if (protocol == P::wireGuard && expected["allowed-ips"].empty()) expected["allowed-ips"] = "0.0.0.0/0";
  return expected;
}

TEST(NodeParameterCodecRandom, BuiltLinksReadBackToTheSameValues) {
  const char* seedText = std::getenv("ZELK_CODEC_ROUNDTRIP_SEED");
  const char* secondsText = std::getenv("ZELK_CODEC_ROUNDTRIP_SECONDS");
  const std::uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 1;
  const double seconds = secondsText ? std::atof(secondsText) : 0;
  Generator g(seed);
  const auto start = std::chrono::steady_clock::now();
  long rounds = 0;
  int failures = 0;
  do {
    for (P protocol : NodeParameterSchema::protocols()) {
      const NodeEditorValues input = randomValues(protocol, g);
      SCOPED_TRACE(std::string(keyUtf8(protocol)) + ", seed " + std::to_string(seed) + ", round " +
                   std::to_string(rounds));
      const NodeParameterErrors errors = NodeParameterCodec::errors(protocol, input);
      ASSERT_TRUE(errors.empty()) << errors.begin()->first << ": " << errors.begin()->second;
      QString link;
      NodeEditorValues back;
      try {
        link = NodeParameterCodec::build(protocol, input);
        const ParsedNodeLink parsed = NodeLinkParser::parse(link);
        EXPECT_EQ(parsed.protocol, protocol);
        Node node;
        node.name = QString::fromStdString(input.at("name"));
        node.link = link;
        node.protocol = protocol;
        back = NodeParameterCodec::values(protocol, &node);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << link.toStdString();
        if (++failures > 5) return;
        continue;
      }
      const NodeEditorValues expected = readerDefaults(protocol, input);
      if (back != expected) {
        for (const auto& [key, value] : expected) {
          if (back[key] != value)
            ADD_FAILURE() << key << ": wrote [" << value << "] read [" << back[key] << "]";
        }
        ADD_FAILURE() << link.toStdString();
        if (++failures > 5) return;
      }
    }
    ++rounds;
  } while (seconds > 0
               ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds
               : rounds < 40);
  std::printf("codec round trip: %ld rounds of %zu protocols, seed %llu\n", rounds,
              NodeParameterSchema::protocols().size(), static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace zelk
