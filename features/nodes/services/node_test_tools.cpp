/*
 * Runs node tests and lookups by handing each call to a tester with fixed limits and awaiting it
 * inside the coroutine, so the tester outlives the work it started. Connection tests and IP
 * lookups get a fresh NodeConnectivityTester per call, while country lookups share one resolver,
 * held by reference like the clock, so both must outlive this object.
 */
#include "features/nodes/services/node_test_tools.h"

#include <memory>

#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/services/node_connectivity_tester.h"
#include "features/nodes/services/node_country_resolver.h"
#include "features/nodes/services/node_ping_tester.h"

namespace zelk {

RealNodeTestTools::RealNodeTestTools(NodeCountryResolver& resolver,
                                     std::function<std::optional<QString>()> executablePath, Clock& clock)
    : m_resolver(resolver), m_executablePath(std::move(executablePath)), m_clock(clock) {}

QCoro::Task<NodeLatencies> RealNodeTestTools::ping(QList<Node> nodes, NodeProgress onProgress) {
  // The tester lives in this coroutine's frame. Returning its task without awaiting it would
  // destroy the tester while its own coroutine still reads it.
  NodePingTester tester(m_clock);
  tester.timeout = Millis(3000);
  tester.concurrency = 24;
  QCoro::Task<NodeLatencies> testing = tester.test(std::move(nodes), std::move(onProgress));
  NodeLatencies results = co_await testing;
  co_return results;
}

QCoro::Task<NodeLatencies> RealNodeTestTools::connection(QList<Node> nodes, QString url,
                                                         NodeProgress onProgress, CancelHandle cancel) {
  // Made for each call and kept alive in this frame until its test has ended.
  auto tester = std::make_unique<NodeConnectivityTester>(m_executablePath(), url, m_clock);
  tester->timeout = Millis(8000);
  tester->concurrency = 10;
  tester->batchSize = 50;
  tester->cancel = std::move(cancel);
  QCoro::Task<NodeLatencies> testing = tester->test(std::move(nodes), std::move(onProgress));
  NodeLatencies results = co_await testing;
  co_return results;
}

QCoro::Task<std::optional<NodeIPBrowserResult>> RealNodeTestTools::lookupIPInfo(Node node) {
  // m_executablePath is called again for each lookup, so no path is cached here. The lookup takes
  // no URL from its caller and passes the default one.
  auto tester = std::make_unique<NodeConnectivityTester>(m_executablePath(), defaultNodeProbeUrl(), m_clock);
  tester->timeout = Millis(8000);
  tester->concurrency = 10;
  tester->batchSize = 50;
  QCoro::Task<std::optional<NodeIPBrowserResult>> looking = tester->lookupIPInfo(std::move(node));
  std::optional<NodeIPBrowserResult> result = co_await looking;
  co_return result;
}

QCoro::Task<QString> RealNodeTestTools::resolveCountry(QString name, QString server) {
  QCoro::Task<QString> resolving = m_resolver.resolve(std::move(name), std::move(server));
  QString code = co_await resolving;
  co_return code;
}

}  // namespace zelk
