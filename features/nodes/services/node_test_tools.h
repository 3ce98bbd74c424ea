#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/cancel_token.h"
#include "core/base/clock.h"
#include "features/nodes/models/node.h"
#include "features/nodes/services/node_test_results.h"
#include "free_subscriptions/ip_browser/node_ip_browser.h"

namespace zelk {

class NodeCountryResolver;

// What the nodes service hands nodes to: the ping and connection testers, the
// exit-IP lookup and the country resolver. The real ones below; tests give fakes.
class NodeTestTools {
 public:
  virtual ~NodeTestTools() = default;
  virtual QCoro::Task<NodeLatencies> ping(QList<Node> nodes, NodeProgress onProgress) = 0;
  // A cancel ends the test promptly with what it had measured; no probe
  // process of it is left.
  virtual QCoro::Task<NodeLatencies> connection(QList<Node> nodes, QString url, NodeProgress onProgress,
                                                CancelHandle cancel) = 0;
  virtual QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node node) = 0;
  virtual QCoro::Task<QString> resolveCountry(QString name, QString server) = 0;
};

// The testers of the application: ping 3 s with 24 at a time; probe cores with
// the core executable found now, 8 s, 10 at a time, batches of 50.
class RealNodeTestTools final : public NodeTestTools {
 public:
  RealNodeTestTools(NodeCountryResolver& resolver, std::function<std::optional<QString>()> executablePath,
                    Clock& clock = Clock::system());
  QCoro::Task<NodeLatencies> ping(QList<Node> nodes, NodeProgress onProgress) override;
  QCoro::Task<NodeLatencies> connection(QList<Node> nodes, QString url, NodeProgress onProgress,
                                        CancelHandle cancel) override;
  QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node node) override;
  QCoro::Task<QString> resolveCountry(QString name, QString server) override;

 private:
  NodeCountryResolver& m_resolver;
  std::function<std::optional<QString>()> m_executablePath;
  Clock& m_clock;
};

}  // namespace zelk
