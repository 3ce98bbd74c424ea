/*
 * Builds fixed deployment records for tests and turns a failed result into text that a test can
 * compare. The server record and the links are plain values built anew on each call, so a test can
 * change its copy without affecting another.
 */
#pragma once

#include <QString>

#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_server.h"

namespace zelk::deploymenttest {

// A deployed server with Reality keys (the RFC 7748 Alice pair, base64url).
inline DeploymentServer readyServer() {
  DeploymentServer server;
  server.id = QStringLiteral("0b7d2c3e-5a55-4f0e-9c1e-1f2a3b4c5d6e");
  server.name = QStringLiteral("Tokyo");
  server.host = QStringLiteral("203.0.113.7");
  server.username = QStringLiteral("root");
  server.password = QStringLiteral("s3cret'pw");
  server.sshPort = 22;
  server.port = 443;
  server.sni = QStringLiteral("www.example.com");
  // Change both keys or neither: the public key is computed from the private one, and
  // RemoteServer::deploy copies the pair into the record it deploys.
  server.privateKey = QStringLiteral("dwblSxIZaL86FhRxQyYiKz7QE2hfqOlffKs7sL57KCh");
  server.publicKey = QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo");
  server.shortId = QStringLiteral("0a1b2c3d");
  server.status = QStringLiteral("ready");
  server.tlsFingerprint = QString(64, QLatin1Char('a'));
  return server;
}

inline DeploymentLink makeLink(DeploymentProtocol protocol, const QString& uuid, int port = 0) {
  DeploymentLink link;
  // A uuid starting "0b7d2c3e" gives "link 0b7d", so uuids that share four leading characters
  // share a name, while their usernames still differ.
  link.name = QStringLiteral("link ") + uuid.left(4);
  link.uuid = uuid;
  link.protocol = protocol;
  link.port = port;
  link.username = QStringLiteral("zelk-") + uuid;
  return link;
}

// The text a finished operation failed with (a state error's message); empty
// when it succeeded.
template <typename T = void>
QString operationError(const SharedResult<T>& result) {
  if (!result.isFailed()) return {};
  try {
    // Rethrowing lets the handlers pick by the stored exception's type; one not derived from
    // either type leaves this function.
    std::rethrow_exception(result.error());
  } catch (const deployment::DeploymentStateError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
}

}  // namespace zelk::deploymenttest
