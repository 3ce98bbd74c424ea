#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "tools/core/net_util.h"

namespace zelk::standin {

// Name to address: literals as they are, then the test host map, then the
// system resolver (asynchronous, off the event loop's thread). A name the map
// gives several addresses ("a|b") answers with the next one each time, as a
// name whose records change between two lookups does.
class Resolver {
 public:
  using Done = std::function<void(std::optional<IpAddress> ip, std::string error)>;

  explicit Resolver(QHash<QString, QString> hostMap) : m_hostMap(std::move(hostMap)) {}

  // Answers at once for literals and mapped names, nullopt when a lookup is needed.
  std::optional<IpAddress> resolveNow(const std::string& host) const;
  void resolve(const std::string& host, Done done) const;

 private:
  QHash<QString, QString> m_hostMap;
  mutable QHash<QString, int> m_answered;  // lookups of each mapped name so far
};

}  // namespace zelk::standin
