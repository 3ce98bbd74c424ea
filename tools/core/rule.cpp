#include "tools/core/rule.h"

#include <algorithm>
#include <cctype>

namespace zelk::standin {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t c = s.find(',', pos);
    out.push_back(trimmed(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos)));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Index just past the parenthesis that closes the one at `open`, or npos.
size_t matchingParen(const std::string& s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

bool parseUint16(const std::string& s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  const int v = std::stoi(s);
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool isLogical(const std::string& type) { return type == "AND" || type == "OR" || type == "NOT"; }

bool privateName(const std::string& host) {
  const std::string h = lower(host);
  return h == "localhost" || endsWith(h, ".localhost") || endsWith(h, ".local") || endsWith(h, ".lan") ||
         endsWith(h, ".home.arpa") || endsWith(h, ".internal");
}

}  // namespace

std::optional<Rule> Rule::parseCondition(const std::string& rawType, const std::string& payload,
                                         std::string* error) {
  Rule r;
  const std::string type = upper(trimmed(rawType));
  r.m_payload = payload;
  if (type == "MATCH") {
    r.m_kind = Kind::Match;
  } else if (type == "DOMAIN") {
    r.m_kind = Kind::Domain;
    r.m_payload = lower(payload);
  } else if (type == "DOMAIN-SUFFIX") {
    r.m_kind = Kind::DomainSuffix;
    r.m_payload = lower(payload);
  } else if (type == "DOMAIN-KEYWORD") {
    r.m_kind = Kind::DomainKeyword;
    r.m_payload = lower(payload);
  } else if (type == "DOMAIN-REGEX") {
    r.m_kind = Kind::DomainRegex;
    r.m_regex = QRegularExpression(QString::fromStdString(payload));
    if (!r.m_regex.isValid()) {
      *error = "invalid regex " + payload + ": " + r.m_regex.errorString().toStdString();
      return std::nullopt;
    }
  } else if (type == "IP-CIDR" || type == "IP-CIDR6") {
    r.m_kind = Kind::IpCidr;
    r.m_cidr = Cidr::parse(payload);
    if (!r.m_cidr) {
      *error = "invalid ip cidr " + payload;
      return std::nullopt;
    }
  } else if (type == "GEOSITE") {
    r.m_kind = Kind::GeoSite;
    r.m_payload = lower(payload);
  } else if (type == "GEOIP") {
    r.m_kind = Kind::GeoIp;
    r.m_payload = lower(payload);
  } else if (type == "DST-PORT") {
    r.m_kind = Kind::DstPort;
    size_t pos = 0;
    while (pos <= payload.size()) {
      size_t sep = payload.find('/', pos);
      if (sep == std::string::npos) sep = payload.size();
      const std::string item = trimmed(payload.substr(pos, sep - pos));
      const auto dash = item.find('-');
      uint16_t a = 0;
      uint16_t b = 0;
      const bool ok = dash == std::string::npos ? (parseUint16(item, a) && (b = a, true))
                                                : (parseUint16(trimmed(item.substr(0, dash)), a) &&
                                                   parseUint16(trimmed(item.substr(dash + 1)), b));
      if (!ok || a > b) {
        *error = "invalid port " + payload;
        return std::nullopt;
      }
      r.m_ports.emplace_back(a, b);
      pos = sep + 1;
    }
  } else if (type == "NETWORK") {
    r.m_kind = Kind::Network;
    r.m_payload = lower(payload);
    if (r.m_payload != "tcp" && r.m_payload != "udp") {
      *error = "invalid network " + payload;
      return std::nullopt;
    }
  } else if (type == "PROCESS-NAME") {
    r.m_kind = Kind::ProcessName;
  } else if (type == "PROCESS-PATH") {
    r.m_kind = Kind::ProcessPath;
  } else if (isLogical(type)) {
    r.m_kind = type == "AND" ? Kind::And : type == "OR" ? Kind::Or : Kind::Not;
    // payload: "((COND,x),(COND,y))"
    const std::string p = trimmed(payload);
    if (p.size() < 2 || p.front() != '(' || matchingParen(p, 0) != p.size()) {
      *error = "invalid logical rule payload " + payload;
      return std::nullopt;
    }
    const std::string inner = p.substr(1, p.size() - 2);
    size_t pos = 0;
    while (pos < inner.size()) {
      while (pos < inner.size() && (inner[pos] == ',' || inner[pos] == ' ')) ++pos;
      if (pos >= inner.size()) break;
      if (inner[pos] != '(') {
        *error = "invalid logical rule payload " + payload;
        return std::nullopt;
      }
      const size_t end = matchingParen(inner, pos);
      if (end == std::string::npos) {
        *error = "invalid logical rule payload " + payload;
        return std::nullopt;
      }
      const std::string sub = inner.substr(pos + 1, end - pos - 2);
      const auto comma = sub.find(',');
      const std::string subType = trimmed(comma == std::string::npos ? sub : sub.substr(0, comma));
      const std::string subPayload =
          comma == std::string::npos ? std::string() : trimmed(sub.substr(comma + 1));
      auto child = parseCondition(subType, subPayload, error);
      if (!child) return std::nullopt;
      r.m_children.push_back(std::move(*child));
      pos = end;
    }
    if (r.m_children.empty() || (r.m_kind == Kind::Not && r.m_children.size() != 1)) {
      *error = "invalid logical rule payload " + payload;
      return std::nullopt;
    }
  } else {
    *error = "unsupported rule type " + rawType;
    return std::nullopt;
  }
  return r;
}

std::optional<Rule> Rule::parseLine(const std::string& rawLine, std::string* error) {
  const std::string line = trimmed(rawLine);
  const auto comma = line.find(',');
  const std::string type = upper(trimmed(comma == std::string::npos ? line : line.substr(0, comma)));
  std::string payload;
  std::string rest;
  if (type == "MATCH") {
    rest = comma == std::string::npos ? std::string() : line.substr(comma + 1);
  } else if (isLogical(type)) {
    const std::string after = comma == std::string::npos ? std::string() : line.substr(comma + 1);
    const size_t open = after.find('(');
    const size_t end = open == std::string::npos ? std::string::npos : matchingParen(after, open);
    if (end == std::string::npos || trimmed(after.substr(0, open)) != "") {
      *error = "invalid logical rule " + line;
      return std::nullopt;
    }
    payload = after.substr(open, end - open);
    rest = after.substr(end);
    if (!rest.empty() && rest.front() == ',') rest.erase(0, 1);
  } else {
    const auto parts =
        comma == std::string::npos ? std::vector<std::string>{} : splitComma(line.substr(comma + 1));
    if (parts.size() < 2) {
      *error = "rule format error: " + line;
      return std::nullopt;
    }
    payload = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) rest += (i > 1 ? "," : "") + parts[i];
  }
  const auto tail = splitComma(rest);
  if (tail.empty() || tail[0].empty()) {
    *error = "rule format error: " + line;
    return std::nullopt;
  }
  auto r = parseCondition(type, payload, error);
  if (!r) return std::nullopt;
  r->m_target = tail[0];
  for (size_t i = 1; i < tail.size(); ++i) {
    if (lower(tail[i]) == "no-resolve") r->m_noResolve = true;
  }
  return r;
}

bool Rule::needsIp() const {
  return m_kind == Kind::IpCidr || (m_kind == Kind::GeoIp && m_payload == "private");
}

Rule::Result Rule::match(const Metadata& m) const {
  switch (m_kind) {
    case Kind::Match:
      return Result::Match;
    case Kind::Domain:
      return !m.host.empty() && lower(m.host) == m_payload ? Result::Match : Result::NoMatch;
    case Kind::DomainSuffix: {
      if (m.host.empty()) return Result::NoMatch;
      const std::string h = lower(m.host);
      return h == m_payload || endsWith(h, "." + m_payload) ? Result::Match : Result::NoMatch;
    }
    case Kind::DomainKeyword:
      return !m.host.empty() && lower(m.host).find(m_payload) != std::string::npos ? Result::Match
                                                                                   : Result::NoMatch;
    case Kind::DomainRegex:
      return !m.host.empty() && m_regex.match(QString::fromStdString(m.host)).hasMatch() ? Result::Match
                                                                                         : Result::NoMatch;
    case Kind::GeoSite:
      // Only "private" is known here (no geo database ships with this core).
      if (m_payload != "private") return Result::NoMatch;
      if (!m.host.empty()) return privateName(m.host) ? Result::Match : Result::NoMatch;
      return m.dstIp && isPrivateAddress(*m.dstIp) ? Result::Match : Result::NoMatch;
    case Kind::IpCidr:
    case Kind::GeoIp: {
      if (m_kind == Kind::GeoIp && m_payload != "private") return Result::NoMatch;
      if (!m.dstIp) return m_noResolve || m.host.empty() ? Result::NoMatch : Result::NeedIp;
      const bool hit = m_kind == Kind::IpCidr ? m_cidr->contains(*m.dstIp) : isPrivateAddress(*m.dstIp);
      return hit ? Result::Match : Result::NoMatch;
    }
    case Kind::DstPort:
      for (const auto& [a, b] : m_ports) {
        if (m.dstPort >= a && m.dstPort <= b) return Result::Match;
      }
      return Result::NoMatch;
    case Kind::Network:
      return lower(m.network) == m_payload ? Result::Match : Result::NoMatch;
    case Kind::ProcessName:
    case Kind::ProcessPath:
      // The owning process of a connection is not looked up by this core.
      return Result::NoMatch;
    case Kind::And: {
      bool needIp = false;
      for (const Rule& c : m_children) {
        const Result r = c.match(m);
        if (r == Result::NoMatch) return Result::NoMatch;
        if (r == Result::NeedIp) needIp = true;
      }
      return needIp ? Result::NeedIp : Result::Match;
    }
    case Kind::Or: {
      bool needIp = false;
      for (const Rule& c : m_children) {
        const Result r = c.match(m);
        if (r == Result::Match) return Result::Match;
        if (r == Result::NeedIp) needIp = true;
      }
      return needIp ? Result::NeedIp : Result::NoMatch;
    }
    case Kind::Not: {
      const Result r = m_children.front().match(m);
      if (r == Result::NeedIp) return Result::NeedIp;
      return r == Result::Match ? Result::NoMatch : Result::Match;
    }
  }
  return Result::NoMatch;
}

std::string Rule::typeName() const {
  switch (m_kind) {
    case Kind::Match:
      return "Match";
    case Kind::Domain:
      return "Domain";
    case Kind::DomainSuffix:
      return "DomainSuffix";
    case Kind::DomainKeyword:
      return "DomainKeyword";
    case Kind::DomainRegex:
      return "DomainRegex";
    case Kind::IpCidr:
      return m_cidr && m_cidr->base.v6 ? "IPCIDR6" : "IPCIDR";
    case Kind::GeoSite:
      return "GeoSite";
    case Kind::GeoIp:
      return "GeoIP";
    case Kind::DstPort:
      return "DstPort";
    case Kind::Network:
      return "Network";
    case Kind::ProcessName:
      return "ProcessName";
    case Kind::ProcessPath:
      return "ProcessPath";
    case Kind::And:
      return "AND";
    case Kind::Or:
      return "OR";
    case Kind::Not:
      return "NOT";
  }
  return "Match";
}

}  // namespace zelk::standin
