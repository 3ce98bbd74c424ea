#include "core/mihomo/proxy_egress.h"

#include <set>

namespace zelk {

namespace {
std::string s(const QString& q) { return q.toStdString(); }
QString q(const std::string& v) { return QString::fromStdString(v); }
}  // namespace

ProxyEgressTarget ProxyEgressTarget::resolve(const nlohmann::ordered_json& configuration,
                                             const std::vector<std::pair<QString, QString>>& selections,
                                             const nlohmann::ordered_json& proxies,
                                             const QString& defaultProbeUrl) {
  ProxyEgressTarget t;
  t.selectedGroup = selections.front().first;
  t.probeUrl = defaultProbeUrl;
  QStringList visited{t.selectedGroup};
  std::set<QString> seen{t.selectedGroup};
  QString current = selections.front().second;
  const nlohmann::ordered_json* groups = nullptr;
  if (configuration.is_object()) {
    auto it = configuration.find("proxy-groups");
    if (it != configuration.end() && it->is_array()) groups = &*it;
  }
  while (true) {
    if (!seen.insert(current).second) break;
    visited << current;
    if (groups && !t.automaticGroup) {
      for (const auto& g : *groups) {
        if (!g.is_object() || !g.contains("name") || g["name"] != s(current)) continue;
        const std::string type =
            g.value("type", nlohmann::ordered_json()).is_string() ? g["type"].get<std::string>() : "";
        if (type == "url-test" || type == "fallback" || type == "load-balance") {
          t.automaticGroup = current;
          auto url = g.find("url");
          t.probeUrl = url != g.end() && url->is_string() ? q(url->get<std::string>()) : defaultProbeUrl;
          auto members = g.find("proxies");
          if (members != g.end() && members->is_array()) {
            for (const auto& m : *members) {
              if (m.is_string()) t.members << q(m.get<std::string>());
            }
          }
        }
        break;
      }
    }
    auto record = proxies.is_object() ? proxies.find(s(current)) : proxies.end();
    if (proxies.is_object() && record != proxies.end() && record->is_object()) {
      auto now = record->find("now");
      if (now != record->end() && now->is_string() && !now->get<std::string>().empty()) {
        current = q(now->get<std::string>());
        continue;
      }
    }
    break;
  }
  t.chainKey = visited.join(QLatin1Char('|'));
  t.finalOutbound = current;
  return t;
}

void ProxyTrafficActivity::clear() {
  m_session.reset();
  m_chainKey.reset();
  m_download = 0;
  m_at.reset();
}

bool ProxyTrafficActivity::observe(const nlohmann::ordered_json& snapshot, const ProxyEgressTarget& target,
                                   Millis now, Millis window) {
  auto fail = [this]() {
    clear();
    return false;
  };
  if (!snapshot.is_object()) return fail();
  auto block = snapshot.find("zelkTraffic");
  if (block == snapshot.end() || !block->is_object()) return fail();
  auto version = block->find("version");
  if (version == block->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return fail();
  auto session = block->find("session");
  if (session == block->end() || !session->is_string() || session->get<std::string>().empty()) return fail();
  auto outbounds = block->find("outbounds");
  if (outbounds == block->end() || !outbounds->is_object()) return fail();
  const QString finalUpper = target.finalOutbound.trimmed().toUpper();
  if (finalUpper.isEmpty() || finalUpper == QLatin1String("DIRECT") ||
      finalUpper.startsWith(QLatin1String("REJECT"))) {
    return fail();
  }
  auto entry = outbounds->find(s(target.finalOutbound));
  if (entry == outbounds->end() || !entry->is_object()) return fail();
  auto download = entry->find("download");
  if (download == entry->end() || !download->is_number_integer() || download->get<std::int64_t>() < 0)
    return fail();
  const std::int64_t value = download->get<std::int64_t>();
  const QString sessionText = q(session->get<std::string>());
  const bool proven = m_session == sessionText && m_chainKey == target.chainKey && m_at &&
                      now - *m_at >= Millis(0) && now - *m_at <= window && m_download >= 0 &&
                      m_download < value;
  m_session = sessionText;
  m_chainKey = target.chainKey;
  m_download = value;
  m_at = now;
  return proven;
}

QCoro::Task<bool> checkProxyEgress(MihomoControllerApi& api, ProxyEgressTarget target,
                                   std::function<bool()> current, GroupResultsFn onGroupTestResults) {
  auto firstTest = api.testNodeDelay(target.selectedGroup, target.probeUrl);
  const int first = co_await firstTest;
  if (first > 0) co_return current();
  if (!current() || !target.automaticGroup) co_return false;
  auto testingGroupDelay = api.testGroupDelay(*target.automaticGroup, target.probeUrl);
  const GroupDelays answer = co_await testingGroupDelay;
  if (!current()) co_return false;
  if (onGroupTestResults) {
    GroupDelays results;
    for (const QString& member : target.members) {
      int delay = 0;
      for (const auto& [name, ms] : answer) {
        if (name == member) delay = ms;
      }
      results.emplace_back(member, delay);
    }
    auto onGroupTestResultsStep = onGroupTestResults(results, target.probeUrl);
    co_await onGroupTestResultsStep;
    if (!current()) co_return false;
  }
  bool anyAlive = false;
  for (const auto& entry : answer) anyAlive = anyAlive || entry.second > 0;
  if (!anyAlive) co_return false;
  auto secondTest = api.testNodeDelay(target.selectedGroup, target.probeUrl);
  const int second = co_await secondTest;
  if (second > 0) co_return current();
  co_return false;
}

}  // namespace zelk
