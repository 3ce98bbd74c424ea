// libFuzzer target for everything that reads outside link text: the shallow
// reader (one link, an import, a subscription body), the proxy-entry
// translation, the configuration document's encoding and the connection key.
// Any exception other than a FormatError, a crash, a sanitizer report, a hang
// or a document a YAML reader would refuse is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text/format_error.h"
#include "features/nodes/services/node_connection_key.h"
#include "features/nodes/services/node_link_parser.h"
#include "features/nodes/services/proxy_link_parser/proxy_link_parser.h"
#include "features/connect/services/core_config/yaml_builder.h"

namespace {

// Whether every code point of a UTF-8 document is one YAML allows raw: a real
// core refuses the whole file over one that is not.
bool yamlPrintable(const std::string& document) {
  const QString text = QString::fromUtf8(document.data(), static_cast<qsizetype>(document.size()));
  if (text.toUtf8() != QByteArray::fromStdString(document)) return false;
  for (const char32_t c : text.toUcs4()) {
    const bool allowed = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                         (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));

  try {
    zelk::NodeLinkParser::parse(qtext);
  } catch (const zelk::FormatError&) {
  }
  try {
    zelk::NodeLinkParser::parseImport(qtext);
  } catch (const zelk::FormatError&) {
  }
  zelk::NodeLinkParser::parseSubscription(qtext);

  zelk::Node node;
  node.name = QStringLiteral("n");
  node.link = qtext;
  try {
    // The name as an import reads it from the link.
    node.name = zelk::NodeLinkParser::parse(qtext).name;
  } catch (const zelk::FormatError&) {
  }
  try {
    const auto entry = zelk::ProxyLinkParser::parse(node);
    // What the translation produced must serialise (valid UTF-8 throughout)
    // and, written as the document writes it, stay YAML-printable.
    (void)entry.dump();
    const nlohmann::ordered_json document = {
        {"proxies", nlohmann::ordered_json::array({entry})},
        {"proxy-groups", {{{"name", "Proxy"}, {"proxies", {entry["name"]}}}}}};
    if (!yamlPrintable(zelk::YamlBuilder::encode(document))) __builtin_trap();
  } catch (const zelk::FormatError&) {
  }
  const QString key = zelk::nodeConnectionKey(node);
  if (key.size() != 64) __builtin_trap();
  return 0;
}
