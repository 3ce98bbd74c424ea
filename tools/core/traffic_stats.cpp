#include "tools/core/traffic_stats.h"

#include <openssl/rand.h>

#include <QDateTime>
#include <cstdio>

namespace zelk::standin {

using Json = nlohmann::ordered_json;

std::string newUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

TrafficStats::TrafficStats() : m_session(newUuid()) {
  m_tick.setInterval(1000);
  QObject::connect(&m_tick, &QTimer::timeout, [this] {
    m_upRate = m_total.upload - m_lastTick.upload;
    m_downRate = m_total.download - m_lastTick.download;
    m_lastTick = m_total;
  });
  m_tick.start();
}

std::shared_ptr<TrafficStats::Connection> TrafficStats::open(Metadata metadata,
                                                             std::vector<std::string> chains,
                                                             std::string rule, std::string rulePayload) {
  auto c = std::make_shared<Connection>();
  c->id = newUuid();
  c->metadata = std::move(metadata);
  c->chains = std::move(chains);
  c->rule = std::move(rule);
  c->rulePayload = std::move(rulePayload);
  c->start = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
  m_live[c->id] = c;
  // The leaf shows up in the block as soon as it carries a connection.
  if (!c->chains.empty()) m_outbounds[c->chains.front()];
  return c;
}

void TrafficStats::count(Connection& c, uint64_t up, uint64_t down) {
  c.upload += up;
  c.download += down;
  m_total.upload += up;
  m_total.download += down;
  if (!c.chains.empty()) {
    Counter& o = m_outbounds[c.chains.front()];
    o.upload += up;
    o.download += down;
  }
}

void TrafficStats::finish(const std::string& id) { m_live.erase(id); }

bool TrafficStats::closeConnection(const std::string& id) {
  const auto it = m_live.find(id);
  if (it == m_live.end()) return false;
  auto c = it->second;
  m_live.erase(it);
  if (c->close) c->close();
  return true;
}

void TrafficStats::closeAll() {
  auto live = std::move(m_live);
  m_live.clear();
  for (auto& [id, c] : live) {
    if (c->close) c->close();
  }
}

Json TrafficStats::connectionsJson(bool withOutbounds, const std::vector<std::string>& names) const {
  Json list = Json::array();
  for (const auto& [id, c] : m_live) {
    const Metadata& m = c->metadata;
    Json meta = Json::object();
    meta["network"] = m.network;
    meta["type"] = m.type;
    meta["sourceIP"] = m.srcIp;
    meta["sourcePort"] = std::to_string(m.srcPort);
    meta["destinationIP"] = m.dstIp ? m.dstIp->toString() : std::string();
    meta["destinationPort"] = std::to_string(m.dstPort);
    meta["inboundName"] = m.inbound;
    meta["host"] = m.host;
    meta["dnsMode"] = "normal";
    meta["process"] = m.process;
    meta["processPath"] = m.processPath;
    Json e = Json::object();
    e["id"] = c->id;
    e["metadata"] = meta;
    e["upload"] = c->upload;
    e["download"] = c->download;
    e["start"] = c->start;
    e["chains"] = c->chains;
    e["rule"] = c->rule;
    e["rulePayload"] = c->rulePayload;
    list.push_back(std::move(e));
  }
  Json out = Json::object();
  out["downloadTotal"] = m_total.download;
  out["uploadTotal"] = m_total.upload;
  out["connections"] = list;
  out["memory"] = 0;
  if (withOutbounds) {
    Json outbounds = Json::object();
    for (const auto& name : names) outbounds[name] = {{"upload", 0}, {"download", 0}};
    for (const auto& [name, counter] : m_outbounds) {
      outbounds[name] = {{"upload", counter.upload}, {"download", counter.download}};
    }
    out["zelkTraffic"] = {{"version", 1}, {"session", m_session}, {"outbounds", outbounds}};
  }
  return out;
}

}  // namespace zelk::standin
