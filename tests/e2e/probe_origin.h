#pragma once

#include <QTemporaryFile>
#include <QUrl>

#include "features/nodes/models/node_probe_url.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {

// The core's egress check through a node reaches a local TLS server that
// answers 204 in place of the probe address, so a connection stays up. Our
// core trusts the server's authority through ZELK_STANDIN_CA = caFile().
class LocalProbeOrigin {
 public:
  explicit LocalProbeOrigin(test::UpstreamProxy& upstream)
      : m_probe(defaultNodeProbeUrl()), m_pki(test::makeTestPki(m_probe.host())), m_origin(&m_pki) {
    upstream.redirect(m_probe.host(), quint16(m_probe.port(443)), m_origin.listenPort());
    if (m_ca.open()) {
      m_ca.write(m_pki.caPem);
      m_ca.flush();
    }
  }
  bool ready() const { return m_ca.isOpen(); }
  QString caFile() const { return m_ca.fileName(); }

 private:
  QUrl m_probe;
  test::TestPki m_pki;
  test::HttpTestServer m_origin;
  QTemporaryFile m_ca;
};

}  // namespace zelk::e2e
