#pragma once

#include <QRegularExpression>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/net_util.h"

namespace zelk::standin {

// What a rule looks at for one connection.
struct Metadata {
  std::string network = "tcp";
  std::string host;  // the requested name; empty when the client asked for an address
  std::optional<IpAddress> dstIp;
  bool lookedUp = false;  // the rules resolved `host`; dstIp holds the answer, if any
  uint16_t dstPort = 0;
  std::string srcIp;
  uint16_t srcPort = 0;
  std::string type;         // "HTTP", "HTTPS", "Socks5"
  std::string inbound;      // listener name
  std::string process;      // the local client's executable name, when found
  std::string processPath;  // and its path

  std::string destination() const { return host.empty() && dstIp ? dstIp->toString() : host; }
};

// One line of the "rules" list, or one condition inside AND/OR/NOT.
class Rule {
 public:
  enum class Kind {
    Match,
    Domain,
    DomainSuffix,
    DomainKeyword,
    DomainRegex,
    IpCidr,
    GeoSite,
    GeoIp,
    DstPort,
    Network,
    ProcessName,
    ProcessPath,
    InName,
    And,
    Or,
    Not
  };
  enum class Result { NoMatch, Match, NeedIp };

  // A full rule line with its target; nullopt and *error on a malformed line.
  static std::optional<Rule> parseLine(const std::string& line, std::string* error);

  Result match(const Metadata& m) const;

  const std::string& target() const { return m_target; }
  const std::string& payload() const { return m_payload; }
  std::string typeName() const;  // as /connections reports it ("DomainSuffix", "Match", ...)

 private:
  static std::optional<Rule> parseCondition(const std::string& type, const std::string& payload,
                                            std::string* error);
  bool needsIp() const;

  Kind m_kind = Kind::Match;
  std::string m_payload;
  std::string m_target;
  bool m_noResolve = false;
  std::optional<Cidr> m_cidr;
  QRegularExpression m_regex;
  std::vector<std::pair<uint16_t, uint16_t>> m_ports;
  std::vector<Rule> m_children;
};

}  // namespace zelk::standin
