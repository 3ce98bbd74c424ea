#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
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

// A list of connections that the holders and the table share instead of
// copying: thousands of records a second, each of a dozen texts. It never
// changes once made; a later snapshot makes a new list and leaves the lists
// that views still hold as they were.
class ConnectionList {
 public:
  ConnectionList() = default;
  ConnectionList(std::vector<Connection> connections)  // NOLINT: a list is its connections
      : m_list(std::make_shared<const std::vector<Connection>>(std::move(connections))) {}
  ConnectionList(std::initializer_list<Connection> connections)
      : ConnectionList(std::vector<Connection>(connections)) {}
  // The connections held by `owner`, which the list keeps alive.
  template <typename Owner>
  ConnectionList(std::shared_ptr<const Owner> owner, const std::vector<Connection>& connections)
      : m_list(std::move(owner), &connections) {}

  const std::vector<Connection>& items() const { return m_list ? *m_list : emptyList(); }
  operator const std::vector<Connection>&() const { return items(); }  // NOLINT
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const Connection& operator[](std::size_t i) const { return items()[i]; }
  std::vector<Connection>::const_iterator begin() const { return items().begin(); }
  std::vector<Connection>::const_iterator end() const { return items().end(); }
  // Whether both share one storage (and so hold the same connections).
  bool sharesWith(const ConnectionList& other) const { return m_list == other.m_list; }

  friend bool operator==(const ConnectionList& a, const ConnectionList& b) {
    return a.sharesWith(b) || a.items() == b.items();
  }
  friend bool operator==(const ConnectionList& a, const std::vector<Connection>& b) { return a.items() == b; }

 private:
  static const std::vector<Connection>& emptyList();
  std::shared_ptr<const std::vector<Connection>> m_list;
};

// Whether `text` upper-cased equals `upper` (upper-case ASCII).
bool upperCasedEquals(const QString& text, QLatin1String upper);

enum class ConnectionFilter { all, proxy, direct, reject };

bool matches(ConnectionFilter filter, const Connection& connection);

// A JSON number as a 64-bit count: the fraction dropped and values beyond the
// 64-bit range held at its ends (a plain cast of such a double is undefined).
std::int64_t truncatedCount(const nlohmann::ordered_json& number);

}  // namespace zelk
