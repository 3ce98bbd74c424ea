#pragma once

#include <optional>
#include <vector>

#include <QList>
#include <QString>

#include "core/text/format_error.h"
#include "features/nodes/models/node_protocol.h"

namespace zelk {

// What the shallow reader takes from a share link.
struct ParsedNodeLink {
  QString name;
  NodeProtocol protocol = NodeProtocol::unknown;
  QString server;
  int port = 0;
  bool tls = false;
  NodeIpType ipType = NodeIpType::unknown;
  std::optional<int> riskScore;
  QString ipSource;
  bool hasMetadata = false;  // only subscription payloads with IP data set it
  QString link;

  QString toString() const;
  bool operator==(const ParsedNodeLink&) const = default;
};

// The reader's own refusals (Chinese messages); errors of the URI, percent and
// JSON readers pass through as plain FormatErrors.
class NodeLinkParseException : public FormatError {
 public:
  explicit NodeLinkParseException(const QString& message) : FormatError(message.toStdString()) {}
  QString toString() const { return QStringLiteral("NodeLinkParseException: ") + message(); }
};

// Recognises a link's scheme and reads only its name, protocol, server, port
// and TLS flag; the full reading belongs to the proxy-entry translation.
class NodeLinkParser {
 public:
  static ParsedNodeLink parse(const QString& text);
  static std::optional<ParsedNodeLink> tryParse(const QString& text);
  // One link per line; the first bad line stops the import.
  static QList<ParsedNodeLink> parseImport(const QString& text);
  // Every line that reads; bad lines are skipped.
  static QList<ParsedNodeLink> parseSubscription(const QString& text);
};

}  // namespace zelk
