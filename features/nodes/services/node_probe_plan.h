#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include "features/nodes/models/node.h"

namespace zelk {

// The configuration of one probe core and how its proxies map to nodes.
struct NodeProbePlan {
  QByteArray config;                                   // JSON, two-space indentation
  QList<std::pair<std::int64_t, QString>> proxyNames;  // node id -> probe proxy name, input order
  QSet<std::int64_t> rejectedNodeIds;                  // links the core-entry translation refused
};

// "zelk-probe-<id>-<index in batch>".
QString nodeProbeProxyName(std::int64_t nodeId, qsizetype index);

// Pure. `controllerSecret` (when not empty) guards the probe core's
// controller: any local program could otherwise reconfigure it while it runs.
// The browser-proxy port and password are given together, by the IP lookup
// only; they add an authenticated mixed port on 127.0.0.1.
NodeProbePlan buildNodeProbePlan(const QList<Node>& nodes, quint16 controllerPort,
                                 const QString& controllerSecret,
                                 std::optional<quint16> browserProxyPort = std::nullopt,
                                 std::optional<QString> browserProxyPassword = std::nullopt);

}  // namespace zelk
