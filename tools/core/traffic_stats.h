#pragma once

#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/core/rule.h"

namespace zelk::standin {

// Byte counters of one core session: per live connection, per leaf outbound
// and in total, plus the per-second rate. Counters only grow; a reload keeps
// them, only a new process starts a new session.
class TrafficStats {
 public:
  struct Connection {
    std::string id;
    Metadata metadata;
    std::vector<std::string> chains;  // leaf first
    std::string rule;
    std::string rulePayload;
    std::string start;
    uint64_t upload = 0;
    uint64_t download = 0;
    std::function<void()> close;
  };
  struct Counter {
    uint64_t upload = 0;
    uint64_t download = 0;
  };

  TrafficStats();

  const std::string& session() const { return m_session; }
  std::shared_ptr<Connection> open(Metadata metadata, std::vector<std::string> chains, std::string rule,
                                   std::string rulePayload);
  void count(Connection& c, uint64_t up, uint64_t down);
  void finish(const std::string& id);
  bool closeConnection(const std::string& id);
  void closeAll();

  uint64_t upRate() const { return m_upRate; }
  uint64_t downRate() const { return m_downRate; }
  uint64_t uploadTotal() const { return m_total.upload; }
  uint64_t downloadTotal() const { return m_total.download; }

  // `outbounds`: the leaf names to list even before they carried a byte.
  nlohmann::ordered_json connectionsJson(bool withOutbounds, const std::vector<std::string>& outbounds) const;

 private:
  std::string m_session;
  std::map<std::string, std::shared_ptr<Connection>> m_live;
  std::map<std::string, Counter> m_outbounds;
  Counter m_total;
  Counter m_lastTick;
  uint64_t m_upRate = 0;
  uint64_t m_downRate = 0;
  QTimer m_tick;
};

std::string newUuid();

}  // namespace zelk::standin
