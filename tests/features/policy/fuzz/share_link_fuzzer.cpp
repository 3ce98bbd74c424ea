// libFuzzer target for everything that reads outside link text: the shallow
// reader (one link, an import, a subscription body), the proxy-entry
// translation and the connection key. Any exception other than a FormatError,
// a crash, a sanitizer report or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text/format_error.h"
#include "features/nodes/services/node_connection_key.h"
#include "features/nodes/services/node_link_parser.h"
#include "features/policy/services/proxy_link_parser/proxy_link_parser.h"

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
    const auto entry = zelk::ProxyLinkParser::parse(node);
    // What the translation produced must serialise (valid UTF-8 throughout).
    (void)entry.dump();
  } catch (const zelk::FormatError&) {
  }
  const QString key = zelk::nodeConnectionKey(node);
  if (key.size() != 64) __builtin_trap();
  return 0;
}
