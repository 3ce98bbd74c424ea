#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <QString>

#include <nlohmann/json.hpp>

namespace zelk {

// Per-outbound byte counters for a core that sends no "zelkTraffic" block with
// its connections (a stock mihomo): made from the growth of each listed
// connection between two readings, under the connection's leaf outbound. A
// connection that closed counts up to its last reading, and one that opened
// and closed between two readings is never seen, so the figures are a lower
// bound. The counters start at zero under a session of their own, which the
// readers of the block treat like any core session.
class OutboundTrafficEstimate {
 public:
  OutboundTrafficEstimate();

  // Leaves an answer that has a "zelkTraffic" member (usable or not) alone;
  // otherwise adds a block of version 1 built from its "connections". An
  // answer without a connections list gets no block.
  void addBlock(nlohmann::ordered_json& snapshot);

  QString session() const { return m_session; }
  // Whether a block's session was made here rather than by the core.
  static bool isEstimatedSession(const QString& session);

 private:
  struct Seen {
    std::string outbound;
    std::int64_t upload = 0;
    std::int64_t download = 0;
  };

  QString m_session;
  std::unordered_map<std::string, Seen> m_connections;
  nlohmann::ordered_json m_outbounds = nlohmann::ordered_json::object();
};

}  // namespace zelk
