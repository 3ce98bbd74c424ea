#include "free_subscriptions/ip_browser/zelk_node_ip_browser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "core/base/serial_chain.h"
#include "core/base/timeout.h"
#include "free_subscriptions/ip_browser/node_ip_browser_result.h"

namespace zelk {

namespace {

// Lookups of the whole program, one after the other.
SerialChain& ipBrowserLookups() {
  static SerialChain chain;
  return chain;
}

// Ends what a timed-out start still delivers later, so no browser stays behind.
template <typename T>
void disposeWhenItComes(SharedResult<std::shared_ptr<T>> starting) {
  starting.onDone([starting] {
    if (starting.isFailed()) return;
    if (const std::shared_ptr<T> late = starting.get()) late->dispose();
  });
}

QCoro::Task<> disposeWithin(SharedResult<> disposing, Clock& clock) {
  try {
    auto waiting = withTimeout(disposing, ZelkNodeIPBrowser::kDisposeLimit, clock);
    co_await waiting;
  } catch (...) {
    // A view or environment that fails to close is left to its own end.
  }
}

QCoro::Task<std::optional<NodeIPBrowserResult>> readIPBrowserPage(Clock& clock,
                                                                  IPBrowserEnvironment& environment,
                                                                  IPBrowserPage page, QString script,
                                                                  NodeIPBrowserProxy proxy) {
  SharedResult<std::shared_ptr<IPBrowserView>> starting =
      environment.startView(QUrl(QStringLiteral("https://") + page.host + QStringLiteral("/")));
  std::shared_ptr<IPBrowserView> view;
  std::optional<NodeIPBrowserResult> found;
  try {
    auto waitStart = withTimeout(starting, ZelkNodeIPBrowser::kPageStartLimit, clock);
    const auto started = co_await waitStart;
    if (!started) disposeWhenItComes(starting);
    if (started) view = *started;
  } catch (...) {
    view.reset();
  }
  if (!view) co_return std::nullopt;
  try {
    const Millis deadline = clock.monotonic() + ZelkNodeIPBrowser::kPageWatch;
    while (clock.monotonic() < deadline) {
      auto pause = clock.sleep(ZelkNodeIPBrowser::kPagePoll);
      co_await pause;
      auto evaluating = withTimeout(view->evaluate(script), ZelkNodeIPBrowser::kScriptLimit, clock);
      const auto answer = co_await evaluating;
      if (!answer) break;  // a script that does not answer ends the page
      if (!*answer) continue;
      const nlohmann::json value = nlohmann::json::parse((*answer)->toStdString(), nullptr, false);
      if (value.is_discarded()) break;
      const std::optional<NodeIPBrowserResult> verdict = nodeIPBrowserResultFromPage(value, page.kind);
      if (verdict) {
        // Only a page that really came through the node counts.
        auto asking = proxy.wasRequested(page.host);
        const bool reached = co_await asking;
        if (reached) {
          found = verdict;
          break;
        }
      }
      if (value.is_object() && value.value("challenge", nlohmann::json()) == true) break;
    }
  } catch (...) {
    found.reset();
  }
  auto closing = disposeWithin(view->dispose(), clock);
  co_await closing;
  co_return found;
}

QCoro::Task<std::optional<NodeIPBrowserResult>> lookUpIPNow(Clock& clock, IPBrowserSettings settings,
                                                            IPBrowserEnvironmentMaker maker,
                                                            NodeIPBrowserProxy proxy) {
  const QList<IPBrowserPage> pages = settings.pages();
  if (pages.isEmpty() || !maker || proxy.port == 0 || !proxy.wasRequested) co_return std::nullopt;
  // Made 0700 and removed with its contents however the lookup ends.
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/zelk-ip-browser-XXXXXX"));
  if (!folder.isValid()) co_return std::nullopt;
  std::shared_ptr<IPBrowserEnvironment> environment;
  std::optional<NodeIPBrowserResult> found;
  try {
    SharedResult<std::shared_ptr<IPBrowserEnvironment>> creating =
        maker(folder.path(), ZelkNodeIPBrowser::browserArguments(proxy.port));
    auto waitCreate = withTimeout(creating, ZelkNodeIPBrowser::kEnvironmentLimit, clock);
    const auto created = co_await waitCreate;
    if (!created) disposeWhenItComes(creating);
    if (created) environment = *created;
    for (const IPBrowserPage& page : pages) {
      if (!environment) break;
      auto reading = readIPBrowserPage(clock, *environment, page,
                                       ZelkNodeIPBrowser::pageScript(page, settings.challengeHost), proxy);
      found = co_await reading;
      if (found) break;
    }
  } catch (...) {
    found.reset();
  }
  if (environment) {
    auto closing = disposeWithin(environment->dispose(), clock);
    co_await closing;
  }
  co_return found;
}

}  // namespace

ZelkNodeIPBrowser::ZelkNodeIPBrowser(Clock& clock, std::function<IPBrowserSettings()> settings,
                                     IPBrowserEnvironmentMaker maker)
    : m_clock(clock), m_settings(std::move(settings)), m_maker(std::move(maker)) {}

QCoro::Task<std::optional<NodeIPBrowserResult>> ZelkNodeIPBrowser::lookup(NodeIPBrowserProxy proxy) {
  // Copies only: the queued job may start after this browser is gone.
  Clock& clock = m_clock;
  SharedResult<std::optional<NodeIPBrowserResult>> queued = ipBrowserLookups().run(
      [&clock, settings = m_settings ? m_settings() : IPBrowserSettings(), maker = m_maker, proxy]() {
        return lookUpIPNow(clock, settings, maker, proxy);
      });
  std::optional<NodeIPBrowserResult> found;
  try {
    found = co_await queued;
  } catch (...) {
    found.reset();
  }
  co_return found;
}

QStringList ZelkNodeIPBrowser::browserArguments(quint16 proxyPort) {
  return {QStringLiteral("--proxy-server=http://127.0.0.1:%1").arg(proxyPort),
          QStringLiteral("--proxy-bypass-list=<-loopback>"),
          QStringLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")};
}

QString ZelkNodeIPBrowser::pageScript(const IPBrowserPage& page, const QString& challengeHost) {
  static const QString body = [] {
    QFile file(QStringLiteral(":/zelk/ip_browser/page_script.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }();
  const nlohmann::json data = {{"kind", page.kind.toStdString()},
                               {"host", page.host.toStdString()},
                               {"origin", page.origin.toStdString()},
                               {"challengeHost", challengeHost.toStdString()}};
  // The data goes in as a JSON literal, never spliced into the code as text.
  return QStringLiteral("(") + body.trimmed() + QStringLiteral(")(") + QString::fromStdString(data.dump()) +
         QStringLiteral(");");
}

}  // namespace zelk
