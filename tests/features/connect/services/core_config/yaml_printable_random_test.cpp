// Random share links whose names and options carry every kind of code point,
// read as an import reads them and built into the whole configuration
// document: the document must stay YAML-printable, because a real core
// refuses the whole file over one raw code point YAML forbids. A fixed number
// of rounds; ZELK_CODEC_ROUNDTRIP_SEED replays a failing seed.
#include <cstdlib>
#include <random>

#include <QByteArray>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "features/nodes/services/node_link_parser.h"
#include "tests/features/connect/services/core_config/config_fixtures.h"

namespace zelk {
namespace {

// The code points YAML allows raw in a document.
bool yamlPrintable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The first code point of `document` that YAML refuses, or 0 when there is none.
char32_t firstUnprintable(const std::string& document) {
  const QString text = QString::fromUtf8(document.data(), static_cast<qsizetype>(document.size()));
  if (text.toUtf8() != QByteArray::fromStdString(document)) return 0xFFFD;  // not valid UTF-8
  for (const char32_t c : text.toUcs4()) {
    if (!yamlPrintable(c)) return c;
  }
  return 0;
}

class LinkTexts {
 public:
  explicit LinkTexts(std::uint64_t seed) : m_rng(seed) {}

  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }

  // Text mixing plain letters with controls, the code points YAML forbids and
  // their allowed neighbours.
  QString text() {
    static const std::vector<char32_t> special = {
        0x01, 0x09, 0x0A,   0x0D,   0x1F,   '"',    '\\',   0x7F,    0x80,    0x84,     0x85,  0x86,
        0x9F, 0xA0, 0xD7FF, 0xE000, 0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0x4E2D};
    std::u32string out;
    for (int i = number(1, 6); i > 0; --i) {
      if (number(0, 2) == 0) {
        out.push_back(static_cast<char32_t>('a' + number(0, 25)));
      } else {
        out.push_back(special[static_cast<std::size_t>(number(0, static_cast<int>(special.size()) - 1))]);
      }
    }
    return QString::fromUcs4(out.data(), static_cast<qsizetype>(out.size()));
  }

  static QString encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

  QString link() {
    const QString name = encoded(text());
    const QString path = encoded(QStringLiteral("/") + text());
    const QString host = encoded(text());
    switch (number(0, 5)) {
      case 0:
        return QStringLiteral(
                   "vless://0e4b2b8c-1d0a-4f4b-9a1e-1c2d3e4f5a6b@h.example.com:443?type=ws&security=tls"
                   "&sni=h.example.com&path=%1&host=%2#%3")
            .arg(path, host, name);
      case 1:
        return QStringLiteral("trojan://secret@h.example.com:443?type=ws&path=%1&host=%2#%3")
            .arg(path, host, name);
      case 2:
        return QStringLiteral("ss://YWVzLTI1Ni1nY206c2VjcmV0@h.example.com:8388#%1").arg(name);
      case 3: {
        nlohmann::ordered_json vmess = {{"v", "2"},
                                        {"ps", text().toStdString()},
                                        {"add", "h.example.com"},
                                        {"port", "443"},
                                        {"id", "0e4b2b8c-1d0a-4f4b-9a1e-1c2d3e4f5a6b"},
                                        {"aid", "0"},
                                        {"net", "ws"},
                                        {"path", "/" + text().toStdString()},
                                        {"host", text().toStdString()},
                                        {"tls", "tls"}};
        return QStringLiteral("vmess://") +
               QString::fromLatin1(QByteArray::fromStdString(vmess.dump()).toBase64());
      }
      case 4:
        return QStringLiteral("hysteria2://secret@h.example.com:443?sni=%1#%2").arg(host, name);
      default:
        return QStringLiteral("socks5://h.example.com:1080#%1").arg(name);
    }
  }

 private:
  std::mt19937_64 m_rng;
};

TEST(YamlPrintableRandom, DocumentsFromDecodedLinksStayPrintable) {
  std::uint64_t seed = 20261214;
  if (const char* given = std::getenv("ZELK_CODEC_ROUNDTRIP_SEED")) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed));
  LinkTexts texts(seed);
  int built = 0;
  for (int round = 0; round < 400; ++round) {
    YamlBuildInputs inputs = test::baseInputs();
    inputs.nodes.clear();
    QStringList links;
    for (int i = 0; i < 3; ++i) {
      const QString link = texts.link();
      links << link;
      Node node;
      node.id = i + 1;
      try {
        const ParsedNodeLink parsed = NodeLinkParser::parse(link);
        node.name = parsed.name;
      } catch (const FormatError&) {
        continue;  // refused on import: never reaches a document
      }
      node.link = link;
      inputs.nodes.push_back(node);
    }
    if (inputs.nodes.empty()) continue;
    std::string document;
    try {
      document = YamlBuilder::build(inputs);
    } catch (const FormatError&) {
      continue;
    }
    ++built;
    const char32_t bad = firstUnprintable(document);
    ASSERT_EQ(bad, 0u) << "U+" << std::hex << static_cast<std::uint32_t>(bad) << " raw in the document of "
                       << links.join(QLatin1Char(' ')).toStdString();
    // Still the JSON the core's loader reads, with the names as decoded.
    const auto parsed = nlohmann::ordered_json::parse(document, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
  }
  EXPECT_GT(built, 100) << "most documents are built";
}

}  // namespace
}  // namespace zelk
