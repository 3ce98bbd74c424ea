#pragma once

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include "features/nodes/models/node.h"
#include "tests/e2e/x_server.h"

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

// GET through the local proxy at `port` as a program set to use it would:
// the body, or the error's text.
inline QString fetchThrough(int port, const QString& url) {
  QNetworkAccessManager client;
  client.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(port)));
  QNetworkReply* reply = client.get(QNetworkRequest(QUrl(url)));
  pollUntil([reply] { return reply->isFinished(); }, 20000);
  const QString body =
      reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll()) : reply->errorString();
  reply->deleteLater();
  return body;
}

}  // namespace zelk::e2e
