#include "core/mihomo/outbound_traffic_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QRandomGenerator>

namespace zelk {

namespace {

using EstimateJson = nlohmann::ordered_json;

constexpr QLatin1String kEstimatedSessionPrefix("estimated-");

// A byte count as the core writes it; anything else, or a negative or
// non-finite number, counts as nothing.
std::int64_t estimateCount(const EstimateJson& connection, const char* key) {
  const auto it = connection.find(key);
  if (it == connection.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
  const double value = it->get<double>();
  if (!std::isfinite(value) || value <= 0) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Growth since the last reading; a counter that went down started again.
std::int64_t estimateGrowth(std::int64_t now, std::int64_t before) {
  return now >= before ? now - before : now;
}

void estimateAdd(EstimateJson& counters, const char* key, std::int64_t amount) {
  std::int64_t sum = 0;
  const std::int64_t held = counters[key].get<std::int64_t>();
  if (__builtin_add_overflow(held, amount, &sum)) sum = std::numeric_limits<std::int64_t>::max();
  counters[key] = sum;
}

}  // namespace

OutboundTrafficEstimate::OutboundTrafficEstimate()
    : m_session(QString(kEstimatedSessionPrefix) +
                QString::number(QRandomGenerator::system()->generate64(), 16)
                    .rightJustified(16, QLatin1Char('0'))) {}

bool OutboundTrafficEstimate::isEstimatedSession(const QString& session) {
  return session.startsWith(kEstimatedSessionPrefix);
}

void OutboundTrafficEstimate::addBlock(EstimateJson& snapshot) {
  if (!snapshot.is_object() || snapshot.contains("zelkTraffic")) return;
  const auto list = snapshot.find("connections");
  if (list == snapshot.end() || !list->is_array()) return;

  std::unordered_map<std::string, Seen> seen;
  seen.reserve(list->size());
  for (const EstimateJson& connection : *list) {
    if (!connection.is_object()) continue;
    const auto id = connection.find("id");
    const auto chains = connection.find("chains");
    if (id == connection.end() || !id->is_string() || chains == connection.end() || !chains->is_array() ||
        chains->empty() || !chains->front().is_string()) {
      continue;
    }
    // The leaf of the chain is the outbound that carried the bytes; the
    // groups that chose it follow it in the list.
    Seen now{chains->front().get<std::string>(), estimateCount(connection, "upload"),
             estimateCount(connection, "download")};
    std::int64_t up = now.upload;
    std::int64_t down = now.download;
    const auto before = m_connections.find(id->get_ref<const std::string&>());
    if (before != m_connections.end() && before->second.outbound == now.outbound) {
      up = estimateGrowth(now.upload, before->second.upload);
      down = estimateGrowth(now.download, before->second.download);
    }
    EstimateJson& counters = m_outbounds[now.outbound];
    if (!counters.is_object()) counters = EstimateJson{{"upload", 0}, {"download", 0}};
    estimateAdd(counters, "upload", up);
    estimateAdd(counters, "download", down);
    seen.insert_or_assign(id->get<std::string>(), std::move(now));
  }
  // Connections missing from this list closed: they counted up to the last
  // reading, and only the open ones are remembered.
  m_connections = std::move(seen);

  snapshot["zelkTraffic"] =
      EstimateJson{{"version", 1}, {"session", m_session.toStdString()}, {"outbounds", m_outbounds}};
}

}  // namespace zelk
