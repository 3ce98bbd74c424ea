#pragma once

#include <QString>

#include "features/nodes/models/node.h"

namespace zelk::e2e {

// The node the connected cases go through: the test's SOCKS5 upstream on
// loopback, id 1, tested once so that it counts as available.
inline Node upstreamNode(quint16 port, const QString& name = QStringLiteral("Local upstream")) {
  Node node;
  node.id = 1;
  node.name = name;
  node.protocol = NodeProtocol::socks5;
  node.server = QStringLiteral("127.0.0.1");
  node.port = port;
  node.link = QStringLiteral("socks5://127.0.0.1:%1#upstream").arg(port);
  node.latencyMs = 20;
  return node;
}

}  // namespace zelk::e2e
