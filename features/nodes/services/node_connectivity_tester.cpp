#include "features/nodes/services/node_connectivity_tester.h"

#include <QTcpServer>

namespace zelk {

NodeConnectivityTester::NodeConnectivityTester(std::optional<QString> executablePath, QString url,
                                               Clock& clock)
    : executablePath(std::move(executablePath)), url(std::move(url)), m_clock(&clock) {}

quint16 reserveProbePort() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

QCoro::Task<NodeLatencies> NodeConnectivityTester::test(QList<Node> nodes, NodeProgress onProgress) {
  NodeLatencies result;
  for (const Node& node : nodes) {
    result[node.id] = 0;
    if (onProgress) onProgress(node.id, 0);
  }
  co_return result;
}

QCoro::Task<std::optional<NodeIPBrowserResult>> NodeConnectivityTester::lookupIPInfo(Node) {
  co_return std::nullopt;
}

}  // namespace zelk
