/*
 * Converts node records between JSON and Node and derives a node's visible state from its test
 * results. Reading goes through small helpers that treat a missing or null member as absent; each
 * helper then decides whether a wrong type throws or also counts as absent. Writing emits the full
 * set of members, so a record read from an older form is completed at the next save. The status
 * and freshness checks combine the stored status with the last latency and test time instead of
 * trusting the status alone.
 */
#include "features/nodes/models/node.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/base/iso_time.h"
#include "core/text/format_error.h"
#include "features/nodes/models/json_values.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;

using jsonvalue::member;

[[noreturn]] void typeError(const char* name, const char* expected) {
  throw FormatError(std::string("Invalid node record: \"") + name + "\" is not " + expected);
}

std::int64_t numberOr(const json& object, const char* name, std::int64_t fallback) {
  const json* value = member(object, name);
  if (!value) return fallback;
  if (!value->is_number()) typeError(name, "a number");
  return jsonvalue::truncate(*value);
}

// A plain cast would wrap around: 4294967297 would become 1, whereas here it becomes 2147483647.
int clampInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

QString textOr(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return {};
  if (!value->is_string()) typeError(name, "a text");
  return QString::fromStdString(value->get<std::string>());
}

std::optional<QString> optionalText(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) typeError(name, "a text");
  return QString::fromStdString(value->get<std::string>());
}

// More lenient than textOr: a member that is not a text counts as no time instead of making the
// whole record fail.
std::optional<WallTime> timeOf(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return parseIsoTime(QString::fromStdString(value->get<std::string>()));
}

// An unset time is written as null, which member() reads back as absent, so it survives a round
// trip.
json timeJson(const std::optional<WallTime>& time) {
  if (!time) return nullptr;
  return isoUtc(*time).toStdString();
}

}  // namespace

Node Node::fromJson(const json& object) {
  if (!object.is_object()) throw FormatError("Invalid node record: not an object");
  Node node;
  node.id = numberOr(object, "id", 0);
  node.port = clampInt(numberOr(object, "port", 0));
  node.monthlyLimit = numberOr(object, "monthly_limit", 0);
  node.monthlyUsed = numberOr(object, "monthly_used", 0);
  node.name = textOr(object, "name");
  node.country = textOr(object, "country");
  node.server = textOr(object, "server");
  node.link = textOr(object, "link");
  node.connectionTestUrl = textOr(object, "connection_test_url");

  const auto protocol = optionalText(object, "protocol");
  node.protocol = protocol ? nodeProtocolFromKey(QStringView(*protocol)) : NodeProtocol::unknown;
  const auto ipType = optionalText(object, "ip_type");
  node.ipType = ipType ? nodeIpTypeFromKey(QStringView(*ipType)) : NodeIpType::unknown;

  if (const json* risk = member(object, "risk_score"); risk && risk->is_number_integer()) {
    // Only an integer from 0 to 100 is kept. 101, -1 and the floating-point 45.0 all leave the
    // score empty rather than being clamped or rejected.
    const std::int64_t value = jsonvalue::truncate(*risk);
    if (value >= 0 && value <= 100) node.riskScore = static_cast<int>(value);
  }
  if (const json* source = member(object, "ip_source"); source && source->is_string()) {
    const auto& text = source->get_ref<const std::string&>();
    if (text == "ping0" || text == "ippure") node.ipInfoSource = QString::fromStdString(text);
  }
  node.expiresAt = timeOf(object, "expires_at");
  // The fallback has to be -1 (never tested), because 0 would mean that a test ran and failed.
  node.pingLatencyMs = clampInt(numberOr(object, "ping_latency", -1));

  // Older records carry only "latency"; a member of another type falls back too.
  if (const json* latency = member(object, "connection_latency"); latency && latency->is_number())
    node.latencyMs = clampInt(jsonvalue::truncate(*latency));
  else if (const json* old = member(object, "latency"); old && old->is_number())
    node.latencyMs = clampInt(jsonvalue::truncate(*old));
  else
    node.latencyMs = -1;

  node.connectionTestedAt = timeOf(object, "connection_tested_at");

  const auto status = optionalText(object, "status");
  node.status = NodeStatus::unknown;
  if (status) {
    // A text that matches none of these keys leaves the status unknown and does not throw.
    for (NodeStatus s : {NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired,
                         NodeStatus::disabled})
      if (*status == key(s)) node.status = s;
  }
  return node;
}

json Node::toJson() const {
  json out = json::object();
  out["id"] = id;
  out["name"] = name.toStdString();
  out["country"] = country.toStdString();
  out["protocol"] = keyUtf8(protocol);
  out["ip_type"] = key(ipType).toStdString();
  out["risk_score"] = riskScore ? json(*riskScore) : json(nullptr);
  out["ip_source"] = ipInfoSource.toStdString();
  out["server"] = server.toStdString();
  out["port"] = port;
  out["monthly_limit"] = monthlyLimit;
  out["monthly_used"] = monthlyUsed;
  out["expires_at"] = timeJson(expiresAt);
  out["link"] = link.toStdString();
  out["ping_latency"] = pingLatencyMs;
  out["connection_latency"] = latencyMs;
  out["connection_tested_at"] = timeJson(connectionTestedAt);
  out["connection_test_url"] = connectionTestUrl.toStdString();
  // Same value as "connection_latency", kept for readers that know only the older member; fromJson
  // uses it only when the newer one is missing or not a number.
  out["latency"] = latencyMs;
  out["status"] = key(status).toStdString();
  return out;
}

Node Node::copyWith(const NodeChanges& c) const {
  Node next = *this;
  if (c.name) next.name = *c.name;
  if (c.country) next.country = *c.country;
  if (c.ipType) next.ipType = *c.ipType;
  if (c.clearRiskScore)
    next.riskScore.reset();
  else if (c.riskScore)
    next.riskScore = c.riskScore;
  if (c.ipInfoSource) next.ipInfoSource = *c.ipInfoSource;
  if (c.link) next.link = *c.link;
  if (c.pingLatencyMs) next.pingLatencyMs = *c.pingLatencyMs;
  if (c.latencyMs) next.latencyMs = *c.latencyMs;
  // An empty optional means "no change", so a test time can be replaced here but not removed.
  if (c.connectionTestedAt) next.connectionTestedAt = c.connectionTestedAt;
  if (c.connectionTestUrl) next.connectionTestUrl = *c.connectionTestUrl;
  if (c.status) next.status = *c.status;
  return next;
}

// A stored expired or disabled status wins. Any other stored status is ignored and the connection
// latency decides: a node stored as active with latency -1 shows as unknown, with 0 as
// unreachable, with 35 as active.
NodeStatus Node::displayStatus() const {
  if (status == NodeStatus::expired || status == NodeStatus::disabled) return status;
  if (latencyMs >= 1) return NodeStatus::active;
  if (latencyMs == 0) return NodeStatus::unreachable;
  return NodeStatus::unknown;
}

bool Node::hasFreshSuccessfulConnectionTest(WallTime now, const QString& url) const {
  if (connectionTestUrl != url || latencyMs <= 0 || !connectionTestedAt) return false;
  // A test time in the future, for example after the clock was set back, does not count; without
  // this line the difference below would be negative and pass as fresh.
  if (*connectionTestedAt > now) return false;
  if (status == NodeStatus::expired || status == NodeStatus::disabled) return false;
  // Strictly less than a day: a test exactly 24 hours old is already stale.
  return now - *connectionTestedAt < std::chrono::hours(24);
}

QString flagEmoji(const QString& code) {
  // Only letters map onto the regional indicators; anything else would make
  // unrelated symbols.
  const auto letter = [](QChar c) { return c.toUpper() >= QLatin1Char('A') && c.toUpper() <= QLatin1Char('Z'); };
  // The length is tested first, so that the two index accesses are only reached when both
  // characters exist.
  if (code.size() != 2 || !letter(code[0]) || !letter(code[1])) return QStringLiteral("🌐");
  QString flag;
  for (QChar c : code) {
    // The offset moves A (65) to U+1F1E6 (127462), so "us" gives 127482 and 127480. These lie
    // outside the 16-bit range, hence fromUcs4: each letter becomes two UTF-16 units.
    const char32_t shifted = static_cast<char32_t>(c.toUpper().unicode()) + 127397;
    flag += QString::fromUcs4(&shifted, 1);
  }
  return flag;
}

}  // namespace zelk
