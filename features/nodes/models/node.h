#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/models/node_protocol.h"

namespace zelk {

// The optional changes of Node::copyWith; a member left empty keeps the value.
struct NodeChanges {
  std::optional<QString> name;
  std::optional<QString> country;
  std::optional<NodeIpType> ipType;
  std::optional<int> riskScore;
  bool clearRiskScore = false;  // wins over riskScore
  std::optional<QString> ipInfoSource;
  std::optional<QString> link;
  std::optional<int> pingLatencyMs;
  std::optional<int> latencyMs;
  std::optional<WallTime> connectionTestedAt;
  std::optional<QString> connectionTestUrl;
  std::optional<NodeStatus> status;
};

// One proxy endpoint. Its real content is the share link; the other fields are
// derived from it, looked up later or test results. Latencies: -1 never tested,
// 0 tested and failed, above 0 the measured milliseconds.
struct Node {
  std::int64_t id = 0;
  QString name;
  QString country;
  NodeProtocol protocol = NodeProtocol::unknown;
  NodeIpType ipType = NodeIpType::unknown;
  std::optional<int> riskScore;
  QString ipInfoSource;
  QString server;
  int port = 0;
  std::int64_t monthlyLimit = 0;
  std::int64_t monthlyUsed = 0;
  std::optional<WallTime> expiresAt;
  QString link;
  int pingLatencyMs = -1;
  int latencyMs = -1;
  std::optional<WallTime> connectionTestedAt;
  QString connectionTestUrl;
  NodeStatus status = NodeStatus::unknown;

  // Throws FormatError when a member holds a JSON type it may not hold (a text
  // "id", a numeric "name", ...); unknown keys and odd values fall back instead.
  static Node fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  // id, protocol, server, port, traffic fields and expiry always carry over.
  Node copyWith(const NodeChanges& changes) const;

  NodeStatus displayStatus() const;
  bool isOnline() const { return displayStatus() == NodeStatus::active; }
  QString hostPort() const { return server + QLatin1Char(':') + QString::number(port); }
  bool hasFreshSuccessfulConnectionTest(WallTime now, const QString& url = defaultNodeProbeUrl()) const;

  bool operator==(const Node&) const = default;
};

// Flag emoji of a two-letter code ("🌐" for anything not 2 UTF-16 units long).
QString flagEmoji(const QString& code);
// Chinese name of a country code; "未知" when the table has no entry.
QString countryName(const QString& code);

}  // namespace zelk
