#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

namespace zelk {

// The verdict of one IP-information page about a node's exit address.
struct NodeIPBrowserResult {
  QString type;            // "idc" or "home"
  std::int64_t score = 0;  // risk score 0 to 100
  QString source;          // "ping0" or "ippure"

  bool operator==(const NodeIPBrowserResult&) const = default;
};

// What the hidden web view needs of the loopback proxy: its port, and whether
// a tunnel to a host was really established through the node.
struct NodeIPBrowserProxy {
  quint16 port = 0;
  std::function<QCoro::Task<bool>(QString host)> wasRequested;
};

// The small loopback proxy in front of a probe core's authenticated mixed port.
// It lives for one lookup: started by the node tester, closed by it afterwards.
class LoopbackIPBrowserProxy {
 public:
  virtual ~LoopbackIPBrowserProxy() = default;
  virtual NodeIPBrowserProxy browserProxy() const = 0;
  virtual QCoro::Task<> close() = 0;
};

// The hidden web view that reads the IP-information pages. A lookup never
// fails for a page or browser problem: those give none.
class NodeIPBrowser {
 public:
  virtual ~NodeIPBrowser() = default;
  virtual QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) = 0;
};

// Starts a loopback proxy on 127.0.0.1 that forwards allowed CONNECTs to
// 127.0.0.1:<upstreamPort> with the lookup password.
using LoopbackIPBrowserProxyStarter = std::function<QCoro::Task<std::unique_ptr<LoopbackIPBrowserProxy>>(
    QString password, quint16 upstreamPort)>;

// The browser the free-subscription work installs. Until one is installed the
// IP lookup answers none at once and starts nothing.
struct InstalledIPBrowser {
  LoopbackIPBrowserProxyStarter startProxy;
  std::shared_ptr<NodeIPBrowser> browser;
  // Whether any IP-information page is configured now; asked at every lookup.
  // Without one the browser could read nothing, so no probe core is started
  // for it. Unset means always.
  std::function<bool()> hasPages;
};

// Process-wide registry; an installation missing either half counts as none,
// and so does one whose pages are not configured at the moment of the lookup.
void installIPBrowser(InstalledIPBrowser browser);
void uninstallIPBrowser();
std::optional<InstalledIPBrowser> installedIPBrowser();

}  // namespace zelk
