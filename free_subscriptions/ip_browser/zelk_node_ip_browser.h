#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QStringList>
#include <QUrl>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "free_subscriptions/ip_browser/ip_browser_settings.h"
#include "free_subscriptions/ip_browser/node_ip_browser.h"

namespace zelk {

// One hidden page view of a browser environment.
class IPBrowserView {
 public:
  virtual ~IPBrowserView() = default;
  // The script's text answer; none while the view has no page to run it in.
  virtual SharedResult<std::optional<QString>> evaluate(const QString& script) = 0;
  // Ends the view; a second call does nothing.
  virtual SharedResult<> dispose() = 0;
};

// A headless browser environment: its user data in one folder, its traffic
// through the proxy its arguments name. The embedded web view on Windows, a
// browser program of ours elsewhere; the lookup keeps every time limit.
class IPBrowserEnvironment {
 public:
  virtual ~IPBrowserEnvironment() = default;
  // A new view started on `page`; fails when it cannot start.
  virtual SharedResult<std::shared_ptr<IPBrowserView>> startView(const QUrl& page) = 0;
  // Ends the environment and every view in it; a second call does nothing.
  virtual SharedResult<> dispose() = 0;
};

using IPBrowserEnvironmentMaker = std::function<SharedResult<std::shared_ptr<IPBrowserEnvironment>>(
    const QString& userDataFolder, const QStringList& arguments)>;

// Reads a node's exit-IP verdict from the IP-information pages in a hidden
// browser whose only way out is the lookup's loopback proxy. Lookups of the
// whole program run one after the other. A page or browser problem never
// fails a lookup: it gives none.
class ZelkNodeIPBrowser final : public NodeIPBrowser {
 public:
  static constexpr Millis kEnvironmentLimit{5000};
  static constexpr Millis kPageStartLimit{8000};
  static constexpr Millis kPageWatch{18000};
  static constexpr Millis kPagePoll{500};
  static constexpr Millis kScriptLimit{3000};
  static constexpr Millis kDisposeLimit{5000};

  ZelkNodeIPBrowser(Clock& clock, std::function<IPBrowserSettings()> settings,
                    IPBrowserEnvironmentMaker maker);

  QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) override;

  // The browser arguments for a proxy on 127.0.0.1:<port>.
  static QStringList browserArguments(quint16 proxyPort);
  // The page script with its data for `page`: evaluated in the page, it gives
  // JSON text (null, {"challenge": true} or {"ip", "type", "score"}).
  static QString pageScript(const IPBrowserPage& page, const QString& challengeHost);

 private:
  Clock& m_clock;
  std::function<IPBrowserSettings()> m_settings;
  IPBrowserEnvironmentMaker m_maker;
};

}  // namespace zelk
