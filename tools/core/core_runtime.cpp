#include "tools/core/core_runtime.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <set>

#include "tools/core/controller.h"
#include "tools/core/inbound.h"
#include "tools/core/log.h"
#include "tools/core/relay.h"

namespace zelk::standin {

namespace {

struct ListenerPlan {
  std::string host;
  uint16_t port = 0;
  std::string label;          // "<label> proxy listening at: <addr>"
  std::string failurePrefix;  // "<prefix>: <detail>"
  InboundSettings settings;
};
}  // namespace

CoreRuntime::CoreRuntime(Knobs knobs, QString configPath)
    : m_knobs(std::move(knobs)),
      m_configPath(std::move(configPath)),
      m_resolver(m_knobs.hostMap),
      m_dialer(m_outbounds, m_resolver) {}

CoreRuntime::~CoreRuntime() = default;

std::string CoreRuntime::version() { return "v0.1.0-zelk"; }

QByteArray CoreRuntime::readConfigFile(const QString& rawPath, std::string* error) const {
  const QString path = rawPath.isEmpty() ? m_configPath : rawPath;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = "open " + path.toStdString() + ": " +
             (QFileInfo::exists(path) ? std::string("permission denied")
                                      : std::string("no such file or directory"));
    return {};
  }
  error->clear();
  return f.readAll();
}

bool CoreRuntime::start() {
  logInfo("Start initial configuration in progress");
  QElapsedTimer elapsed;
  elapsed.start();
  std::string error;
  const QByteArray text = readConfigFile(m_configPath, &error);
  if (!error.empty()) {
    logLine(LogLevel::Fatal, "Parse config error: " + error);
    return false;
  }
  std::shared_ptr<const CoreConfig> config;
  try {
    config = CoreConfig::parse(text, m_knobs);
  } catch (const ConfigError& e) {
    logLine(LogLevel::Fatal, std::string("Parse config error: ") + e.what());
    return false;
  }
  m_outbounds.setConfig(config);
  if (!m_knobs.caFile.isEmpty()) {
    m_extraCa = QSslCertificate::fromPath(m_knobs.caFile, QSsl::Pem);
    if (m_extraCa.isEmpty()) logWarning("no certificate could be read from " + m_knobs.caFile.toStdString());
  }
  for (const auto& p : config->proxies) {
    if (!p.canDial())
      logWarning("proxy " + p.name + ": type " + p.type + (p.tls ? " with tls" : "") +
                 " is not supported by this core; its connections and delay tests fail");
  }
  logInfo("Initial configuration complete, total time: " + std::to_string(elapsed.elapsed()) + "ms");

  if (!config->externalController.empty()) {
    const auto hp = splitHostPort(config->externalController);
    if (!hp) {
      logError("External controller listen error: listen tcp " + config->externalController +
               ": invalid address");
    } else {
      const ListenResult lr = listenTcp(hp->first, hp->second);
      if (lr.fd < 0) {
        logError("External controller listen error: " + lr.error);
      } else {
        m_controller = std::make_unique<Controller>(lr.fd, lr.address, config->secret, *this);
        logInfo("RESTful API listening at: " + lr.address);
      }
    }
  }
  applyListeners(*config, true);
  if (config->tunEnabled) logError("Start TUN listening error: this core has no TUN support");

  if (m_knobs.streamLimit) {
    QObject::connect(&m_streamLimitTimer, &QTimer::timeout,
                     [] { logWarning("[Mux] dial stream failed: too many open streams"); });
    m_streamLimitTimer.start(1000);
  }
  return true;
}

std::string CoreRuntime::reload(const QByteArray& text) {
  std::shared_ptr<const CoreConfig> config;
  try {
    config = CoreConfig::parse(text, m_knobs);
  } catch (const ConfigError& e) {
    logError(std::string("Reload refused, the running configuration stays: ") + e.what());
    return e.what();
  }
  m_outbounds.setConfig(config);
  applyListeners(*config, false);
  if (config->tunEnabled) logError("Start TUN listening error: this core has no TUN support");
  logInfo("Configuration reloaded");
  return {};
}

void CoreRuntime::applyListeners(const CoreConfig& config, bool initial) {
  Q_UNUSED(initial);
  std::vector<std::pair<std::string, ListenerPlan>> plans;
  if (config.mixedPort > 0) {
    ListenerPlan p;
    p.host = config.listenHost();
    p.port = static_cast<uint16_t>(config.mixedPort);
    p.label = "Mixed(http+socks)";
    p.failurePrefix = "Start Mixed(http+socks) server error";
    p.settings.name = "DEFAULT-MIXED";
    p.settings.users = config.authentication;
    plans.emplace_back(joinHostPort(p.host, p.port), p);
  }
  for (const auto& l : config.listeners) {
    ListenerPlan p;
    p.host = l.listen;
    p.port = l.port;
    const std::string kind = l.type == "mixed" ? "Mixed(http+socks)" : l.type == "http" ? "HTTP" : "SOCKS";
    p.label = kind + "[" + l.name + "]";
    p.failurePrefix = "Start " + kind + "[" + l.name + "] server error";
    p.settings.name = l.name;
    p.settings.acceptHttp = l.type != "socks";
    p.settings.acceptSocks = l.type != "http";
    p.settings.fixedProxy = l.proxy;
    p.settings.users = l.users ? *l.users : config.authentication;
    std::string host = p.host.empty() || p.host == "*" ? "0.0.0.0" : p.host;
    plans.emplace_back(joinHostPort(host, p.port), p);
  }
  // Close what the new document no longer has, keep (and update) what it still has.
  for (auto it = m_listeners.begin(); it != m_listeners.end();) {
    const bool wanted =
        std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.first == it->first; });
    it = wanted ? std::next(it) : m_listeners.erase(it);
  }
  std::set<std::string> seen;
  for (auto& [key, plan] : plans) {
    const bool firstOfKey = seen.insert(key).second;
    auto existing = m_listeners.find(key);
    if (firstOfKey && existing != m_listeners.end()) {
      existing->second->setSettings(plan.settings);
      continue;
    }
    const ListenResult lr = listenTcp(plan.host, plan.port);
    if (lr.fd < 0) {
      logError(plan.failurePrefix + ": " + lr.error);
      continue;
    }
    m_listeners[key] = std::make_unique<Listener>(lr.fd, lr.address, plan.settings, *this);
    logInfo(plan.label + " proxy listening at: " + lr.address);
  }
}

void CoreRuntime::route(const Metadata& metadata, const std::string& fixedProxy,
                        std::function<void(RouteInfo, Metadata)> done) {
  const auto config = m_outbounds.config();
  if (!fixedProxy.empty()) {
    done(RouteInfo{fixedProxy, "", ""}, metadata);
    return;
  }
  if (config->mode == "direct") {
    done(RouteInfo{"DIRECT", "Direct", ""}, metadata);
    return;
  }
  if (config->mode == "global") {
    // No GLOBAL selector here: global mode uses the first group, as the app's
    // documents put the user's selector first among the groups that matter.
    done(RouteInfo{config->groups.empty() ? "DIRECT" : config->groups.front().name, "Global", ""}, metadata);
    return;
  }
  routeFrom(0, metadata, std::move(done), false);
}

void CoreRuntime::routeFrom(size_t index, Metadata metadata, std::function<void(RouteInfo, Metadata)> done,
                            bool resolved) {
  const auto config = m_outbounds.config();
  for (size_t i = index; i < config->rules.size(); ++i) {
    const Rule& rule = config->rules[i];
    const Rule::Result r = rule.match(metadata);
    if (r == Rule::Result::Match) {
      done(RouteInfo{rule.target(), rule.typeName(), rule.payload()}, metadata);
      return;
    }
    if (r == Rule::Result::NeedIp && !resolved) {
      // An IP rule on a name: resolve once, then go on from this rule.
      m_resolver.resolve(metadata.host,
                         [this, i, metadata, done](std::optional<IpAddress> ip, std::string) mutable {
                           metadata.lookedUp = true;
                           if (ip) metadata.dstIp = ip;
                           routeFrom(i, std::move(metadata), std::move(done), true);
                         });
      return;
    }
  }
  done(RouteInfo{"DIRECT", "", ""}, metadata);
}

void CoreRuntime::connect(Metadata metadata, const std::string& fixedProxy,
                          std::function<void(Dialer::Result, RouteInfo, Metadata)> done) {
  route(metadata, fixedProxy, [this, done](RouteInfo info, Metadata md) {
    // An upstream is asked for the name the client gave and resolves it;
    // DIRECT goes to the address the rules saw, when they looked.
    DialTarget target;
    target.host = md.host.empty() && md.dstIp ? md.dstIp->toString() : md.host;
    target.port = md.dstPort;
    target.lookedUp = md.lookedUp;
    target.address = md.dstIp;
    m_dialer.dial(info.outbound, target, kDialTimeoutMs,
                  [done, info, md](Dialer::Result r) { done(std::move(r), info, md); });
  });
}

void CoreRuntime::startRelay(const Socket::Ptr& client, const Dialer::Result& upstream,
                             const Metadata& metadata, const RouteInfo& route) {
  logConnection(metadata, route, upstream.chain);
  auto conn = m_stats.open(metadata, upstream.chain, route.rule, route.rulePayload);
  TrafficStats* stats = &m_stats;
  const std::string id = conn->id;
  auto relay = Relay::start(
      client, upstream.socket, [stats, conn](uint64_t up, uint64_t down) { stats->count(*conn, up, down); },
      [stats, id] { stats->finish(id); });
  std::weak_ptr<Relay> weak = relay;
  conn->close = [weak] {
    if (auto r = weak.lock()) r->abort();
  };
}

void CoreRuntime::logConnection(const Metadata& metadata, const RouteInfo& route,
                                const std::vector<std::string>& chain) const {
  // The real core names every relayed connection at info level; below that
  // (the probe cores run at "warning") it stays quiet.
  const std::string& level = config()->logLevel;
  if (level != "info" && level != "debug") return;
  std::string line = "[TCP] ";
  if (!metadata.inbound.empty()) line += "[" + metadata.inbound + "] ";
  line += joinHostPort(metadata.srcIp, metadata.srcPort);
  if (!metadata.process.empty()) line += "(" + metadata.process + ")";
  line += " --> " + joinHostPort(metadata.destination(), metadata.dstPort);
  if (route.rule.empty()) {
    line += " doesn't match any rule";
  } else {
    line += " match " + route.rule + (route.rulePayload.empty() ? "" : "(" + route.rulePayload + ")");
  }
  std::string via;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) via += (via.empty() ? "" : "[") + *it;
  for (size_t i = 1; i < chain.size(); ++i) via += "]";
  line += " using " + (via.empty() ? route.outbound : via);
  logInfo(line);
}

}  // namespace zelk::standin
