#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"

namespace zelk {

// A member of the core's connections answer held a JSON type it may not hold;
// callers treat the whole answer like a failed request.
class ConnectionFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One live connection of the core, as read from GET /connections.
struct Connection {
  QString id;
  QString network = QStringLiteral("tcp");
  QString host;
  QString destinationIP;
  QString destinationPort;
  QString process;
  QString processPath;
  std::int64_t pid = 0;
  QString iconPath;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  WallTime start{};
  QStringList chains;
  QString rule;
  QString rulePayload;

  // `now` stands in for a missing or unreadable "start". Throws ConnectionFormatError.
  static Connection fromJson(const nlohmann::ordered_json& map, WallTime now);

  // Sets the process from the core's path and name (both trimmed): a name
  // that is a path stands in for a missing path, and the path's last part
  // for a missing name.
  void setProcess(QString path, QString name);

  struct ProcessChanges {
    std::optional<QString> process;
    std::optional<QString> processPath;
    std::optional<QString> iconPath;
  };
  Connection copyWithProcess(const ProcessChanges& changes) const;

  // The final outbound: the first chain entry, "—" when there is none.
  QString outbound() const;
  // Whether the outbound, upper-cased, is `upper`.
  bool outboundIs(QLatin1String upper) const;
  bool isRejected() const;
  bool isDirect() const;
  bool isProxied() const;
  QString targetHost() const;
  QString targetIp() const;

  bool operator==(const Connection&) const = default;
};

struct ConnectionsSnapshot {
  std::vector<Connection> connections;
  std::int64_t downloadTotal = 0;
  std::int64_t uploadTotal = 0;

  static ConnectionsSnapshot fromJson(const nlohmann::ordered_json& map, WallTime now);
  ConnectionsSnapshot copyWithConnections(std::vector<Connection> list) const;

  bool operator==(const ConnectionsSnapshot&) const = default;
};

// Whether `text` upper-cased equals `upper` (upper-case ASCII).
bool upperCasedEquals(const QString& text, QLatin1String upper);

enum class ConnectionFilter { all, proxy, direct, reject };

bool matches(ConnectionFilter filter, const Connection& connection);

// A JSON number as a 64-bit count: the fraction dropped and values beyond the
// 64-bit range held at its ends (a plain cast of such a double is undefined).
std::int64_t truncatedCount(const nlohmann::ordered_json& number);

}  // namespace zelk
