#pragma once

#include <QString>

#include "features/deployment/models/deployment_server.h"

namespace zelk::bench {

// A deployed Reality server as the deployment benchmarks start from: fixed
// keys, so that every run encodes the same document.
inline DeploymentServer readyRealityServer(const QString& id, const QString& name, const QString& host) {
  DeploymentServer server;
  server.id = id;
  server.name = name;
  server.host = host;
  server.username = QStringLiteral("root");
  server.password = QStringLiteral("bench-password");
  server.sni = QStringLiteral("www.example.com");
  server.privateKey = QStringLiteral("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo");
  server.publicKey = QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  server.shortId = QStringLiteral("0a1b2c3d");
  server.status = QStringLiteral("ready");
  return server;
}

}  // namespace zelk::bench
