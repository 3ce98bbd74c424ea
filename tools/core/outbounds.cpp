#include "tools/core/outbounds.h"

#include <QDateTime>
#include <algorithm>
#include <functional>

namespace zelk::standin {

namespace {

using Json = nlohmann::ordered_json;
constexpr size_t kHistoryCap = 10;

std::string displayType(const std::string& type) {
  static const std::map<std::string, std::string> names = {{"select", "Selector"},
                                                           {"url-test", "URLTest"},
                                                           {"fallback", "Fallback"},
                                                           {"load-balance", "LoadBalance"},
                                                           {"socks5", "Socks5"},
                                                           {"http", "Http"},
                                                           {"ss", "Shadowsocks"},
                                                           {"ssr", "ShadowsocksR"},
                                                           {"vmess", "Vmess"},
                                                           {"vless", "Vless"},
                                                           {"trojan", "Trojan"},
                                                           {"hysteria", "Hysteria"},
                                                           {"hysteria2", "Hysteria2"},
                                                           {"tuic", "Tuic"},
                                                           {"snell", "Snell"},
                                                           {"anytls", "AnyTLS"},
                                                           {"mieru", "Mieru"},
                                                           {"sudoku", "Sudoku"},
                                                           {"masque", "Masque"},
                                                           {"trusttunnel", "TrustTunnel"},
                                                           {"ssh", "Ssh"},
                                                           {"wireguard", "WireGuard"},
                                                           {"direct", "Direct"},
                                                           {"dns", "Dns"}};
  const auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

}  // namespace

void Outbounds::setConfig(std::shared_ptr<const CoreConfig> config) {
  m_config = std::move(config);
  for (auto it = m_selected.begin(); it != m_selected.end();) {
    const GroupDef* g = m_config->group(it->first);
    const bool keep = g && g->type == "select" &&
                      std::find(g->members.begin(), g->members.end(), it->second) != g->members.end();
    it = keep ? std::next(it) : m_selected.erase(it);
  }
  m_fastest.clear();
  for (const auto& g : m_config->groups) {
    if (g.type == "url-test") refreshUrlTest(g);
  }
}

bool Outbounds::exists(const std::string& name) const { return m_config && m_config->hasOutbound(name); }

bool Outbounds::isGroup(const std::string& name) const { return m_config && m_config->group(name); }

int Outbounds::lastDelay(const std::string& name) const {
  const auto it = m_history.find(name);
  if (it == m_history.end() || it->second.empty()) return -1;
  return it->second.back().delay;
}

bool Outbounds::alive(const std::string& name) const { return lastDelay(name) != 0; }

std::string Outbounds::now(const std::string& groupName, const std::string& host) const {
  const GroupDef* g = m_config ? m_config->group(groupName) : nullptr;
  if (!g) return {};
  if (g->type == "select") {
    const auto it = m_selected.find(groupName);
    return it != m_selected.end() ? it->second : g->members.front();
  }
  if (g->type == "url-test") {
    const auto it = m_fastest.find(groupName);
    return it != m_fastest.end() ? it->second : g->members.front();
  }
  std::vector<std::string> aliveMembers;
  for (const auto& m : g->members) {
    if (alive(m)) aliveMembers.push_back(m);
  }
  if (g->type == "fallback") return aliveMembers.empty() ? g->members.front() : aliveMembers.front();
  // load-balance, consistent hashing on the destination host.
  const auto& pool = aliveMembers.empty() ? g->members : aliveMembers;
  const size_t h = std::hash<std::string>{}(host);
  return pool[h % pool.size()];
}

std::vector<std::string> Outbounds::resolveChain(const std::string& name, const std::string& host) const {
  std::vector<std::string> outer{name};
  std::string current = name;
  // Groups cannot nest in a loop (the parser refuses it); the bound is a second guard.
  for (int depth = 0; depth < 64 && isGroup(current); ++depth) {
    current = now(current, host);
    outer.push_back(current);
  }
  return {outer.rbegin(), outer.rend()};
}

Outbounds::SelectResult Outbounds::select(const std::string& group, const std::string& member) {
  const GroupDef* g = m_config ? m_config->group(group) : nullptr;
  if (!g) return SelectResult::UnknownGroup;
  if (g->type != "select") return SelectResult::NotSelector;
  if (std::find(g->members.begin(), g->members.end(), member) == g->members.end())
    return SelectResult::NotMember;
  m_selected[group] = member;
  return SelectResult::Ok;
}

void Outbounds::recordDelay(const std::string& name, int delayMs) {
  auto& h = m_history[name];
  h.push_back({QDateTime::currentDateTime()
                   .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                   .toString(Qt::ISODateWithMs)
                   .toStdString(),
               delayMs});
  while (h.size() > kHistoryCap) h.pop_front();
  if (!m_config) return;
  for (const auto& g : m_config->groups) {
    if (g.type == "url-test" && std::find(g.members.begin(), g.members.end(), name) != g.members.end())
      refreshUrlTest(g);
  }
}

void Outbounds::refreshUrlTest(const GroupDef& g) {
  std::string best;
  int bestDelay = 0;
  for (const auto& m : g.members) {
    const int d = lastDelay(m);
    if (d > 0 && (best.empty() || d < bestDelay)) {
      best = m;
      bestDelay = d;
    }
  }
  if (best.empty()) return;
  const auto cur = m_fastest.find(g.name);
  if (cur != m_fastest.end()) {
    const int curDelay = lastDelay(cur->second);
    // Stay on the current pick unless the new one is faster by more than the tolerance.
    if (curDelay > 0 && curDelay <= bestDelay + g.toleranceMs) return;
  }
  m_fastest[g.name] = best;
}

Json Outbounds::proxyJson(const std::string& name) const {
  Json j = Json::object();
  j["name"] = name;
  std::string type;
  bool udp = true;
  if (name == "DIRECT") {
    type = "Direct";
  } else if (name == "REJECT" || name == "REJECT-DROP") {
    type = name == "REJECT" ? "Reject" : "RejectDrop";
  } else if (const ProxyDef* p = m_config->proxy(name)) {
    type = displayType(p->type);
    udp = p->udp;
  } else if (const GroupDef* g = m_config->group(name)) {
    type = displayType(g->type);
  }
  j["type"] = type;
  j["udp"] = udp;
  j["alive"] = alive(name);
  Json history = Json::array();
  const auto it = m_history.find(name);
  if (it != m_history.end()) {
    for (const auto& s : it->second) history.push_back({{"time", s.time}, {"delay", s.delay}});
  }
  j["history"] = history;
  if (const GroupDef* g = m_config->group(name)) {
    j["all"] = g->members;
    // A load-balance group has no single current member.
    if (g->type != "load-balance") j["now"] = now(name);
    if (!g->url.empty()) j["testUrl"] = g->url;
  }
  if (const ProxyDef* p = m_config->proxy(name); p && !p->dialerProxy.empty())
    j["dialer-proxy"] = p->dialerProxy;
  return j;
}

Json Outbounds::proxiesJson() const {
  Json all = Json::object();
  for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP"}) all[builtin] = proxyJson(builtin);
  if (m_config) {
    for (const auto& p : m_config->proxies) all[p.name] = proxyJson(p.name);
    for (const auto& g : m_config->groups) all[g.name] = proxyJson(g.name);
  }
  return Json{{"proxies", all}};
}

}  // namespace zelk::standin
