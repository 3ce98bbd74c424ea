#include "features/connect/services/core_config/core_rules.h"

#include <array>

#include <QRegularExpression>

#include "core/text/ip_literal.h"

namespace zelk {

namespace {

constexpr std::array<const char*, 2> kSelfRules = {"PROCESS-NAME,mihomo.exe,DIRECT",
                                                   "PROCESS-NAME,mihomo,DIRECT"};

constexpr std::array<const char*, 10> kLocalNetworkRules = {
    "GEOSITE,private,DIRECT",
    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
    "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
    "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
    "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
    "IP-CIDR6,::1/128,DIRECT,no-resolve",
    "IP-CIDR6,fc00::/7,DIRECT,no-resolve",
    "IP-CIDR6,fe80::/10,DIRECT,no-resolve",
};

// What a client of the LAN listener must not reach through the core: the
// machine (loopback, the unspecified address that Linux treats as loopback,
// the TUN and fake-IP range) and every private, link-local, shared, special
// and multicast range, its own LAN address and the container bridges and VPN
// ranges behind it among them. A stock core's GEOSITE,private holds names
// only, so every range is listed here by address. IPv4-mapped IPv6 addresses
// ("::ffff:127.0.0.1", an AAAA answer of that form) are refused whole: a core
// that does not fold them into IPv4 would judge them by no other line.
constexpr std::array<const char*, 17> kListenerRefusedRanges = {
    "IP-CIDR,0.0.0.0/8",      "IP-CIDR,10.0.0.0/8",    "IP-CIDR,100.64.0.0/10", "IP-CIDR,127.0.0.0/8",
    "IP-CIDR,169.254.0.0/16", "IP-CIDR,172.16.0.0/12", "IP-CIDR,192.0.0.0/24",  "IP-CIDR,192.168.0.0/16",
    "IP-CIDR,198.18.0.0/15",  "IP-CIDR,224.0.0.0/4",   "IP-CIDR,240.0.0.0/4",   "IP-CIDR6,::/128",
    "IP-CIDR6,::1/128",       "IP-CIDR6,fc00::/7",     "IP-CIDR6,fe80::/10",    "IP-CIDR6,ff00::/8",
    "IP-CIDR6,::ffff:0:0/96",
};

constexpr std::array<const char*, 6> kTelegramDomains = {"telegram.org", "t.me",       "telegram.me",
                                                         "tdesktop.com", "telegra.ph", "telesco.pe"};

constexpr std::array<const char*, 14> kTelegramRanges = {
    "91.108.56.0/22",     "91.108.4.0/22",     "91.108.8.0/22",      "91.108.16.0/22",  "91.108.12.0/22",
    "149.154.160.0/20",   "91.105.192.0/23",   "91.108.20.0/22",     "185.76.151.0/24", "2001:b28:f23d::/48",
    "2001:b28:f23f::/48", "2001:67c:4e8::/48", "2001:b28:f23c::/48", "2a0a:f280::/32",
};

bool valuesInclude(const Rule& rule, std::initializer_list<QLatin1String> wanted) {
  for (const QString& value : splitRuleValues(rule.value)) {
    const QString lower = value.toLower();
    for (QLatin1String w : wanted) {
      if (lower == w) return true;
    }
  }
  return false;
}

// The rule deciding Telegram's own traffic: an explicit telegram category
// first, else the rule for blocked foreign sites, else the proxy.
QString telegramTarget(const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    if ((rule.type == RuleType::geosite || rule.type == RuleType::geoip) &&
        valuesInclude(rule, {QLatin1String("telegram")}))
      return CoreRules::target(rule.action);
  }
  for (const Rule& rule : rules) {
    if (rule.type == RuleType::geosite &&
        valuesInclude(rule, {QLatin1String("gfw"), QLatin1String("geolocation-!cn")}))
      return CoreRules::target(rule.action);
  }
  return QStringLiteral("Proxy");
}

QString ipExpression(const QString& value) {
  if (value.contains(QLatin1Char(':'))) {
    return QStringLiteral("IP-CIDR6,") + value +
           (value.contains(QLatin1Char('/')) ? QString() : QStringLiteral("/128"));
  }
  return QStringLiteral("IP-CIDR,") + value +
         (value.contains(QLatin1Char('/')) ? QString() : QStringLiteral("/32"));
}

QString domainExpression(const QString& raw) {
  const QString value = raw.trimmed();
  const auto rest = [&](QLatin1String prefix) { return value.mid(prefix.size()); };
  if (value.startsWith(QLatin1String("domain:")))
    return QStringLiteral("DOMAIN,") + rest(QLatin1String("domain:"));
  if (value.startsWith(QLatin1String("full:")))
    return QStringLiteral("DOMAIN,") + rest(QLatin1String("full:"));
  if (value.startsWith(QLatin1String("keyword:")))
    return QStringLiteral("DOMAIN-KEYWORD,") + rest(QLatin1String("keyword:"));
  if (value.startsWith(QLatin1String("regexp:")))
    return QStringLiteral("DOMAIN-REGEX,") + rest(QLatin1String("regexp:"));
  return QStringLiteral("DOMAIN-SUFFIX,") + (value.startsWith(QLatin1String("*.")) ? value.mid(2) : value);
}

bool isAddress(const QString& text) {
  const std::string utf8 = text.toStdString();
  return text::isIpv4Literal(utf8) || text::isIpv6Literal(utf8);
}

QString expression(RuleType type, const QString& value) {
  switch (type) {
    case RuleType::geosite:
      return QStringLiteral("GEOSITE,") + value;
    case RuleType::geoip:
      return isAddress(value.section(QLatin1Char('/'), 0, 0)) ? ipExpression(value)
                                                              : QStringLiteral("GEOIP,") + value;
    case RuleType::domain:
      return domainExpression(value);
    case RuleType::ip:
      return ipExpression(value);
    case RuleType::process:
      return (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\'))
                  ? QStringLiteral("PROCESS-PATH,")
                  : QStringLiteral("PROCESS-NAME,")) +
             value;
    case RuleType::match:
      break;
  }
  return QString();
}

QString line(const QStringList& parts, const QString& target) {
  if (parts.size() == 1) return parts.front() + QLatin1Char(',') + target;
  QString text = QStringLiteral("AND,(");
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (i) text += QLatin1Char(',');
    text += QLatin1Char('(') + parts[i] + QLatin1Char(')');
  }
  return text + QStringLiteral("),") + target;
}

}  // namespace

QStringList CoreRules::listenerRefusalLines(const QString& listenerName, const QStringList& ownAddresses) {
  const QString inbound = QStringLiteral("AND,((IN-NAME,") + listenerName + QStringLiteral("),(");
  const auto refuse = [&inbound](const QString& condition) {
    return inbound + condition + QStringLiteral(")),REJECT");
  };
  QStringList lines;
  lines.append(refuse(QStringLiteral("DOMAIN-SUFFIX,localhost")));
  lines.append(refuse(QStringLiteral("GEOSITE,private")));
  // Without "no-resolve": a name is judged by the address it resolves to,
  // the one that is then dialled. IN-NAME stands first, so only what enters
  // through the listener waits for that lookup.
  for (const char* range : kListenerRefusedRanges) lines.append(refuse(QLatin1String(range)));
  for (const QString& address : ownAddresses) {
    if (isAddress(address)) lines.append(refuse(ipExpression(address)));
  }
  return lines;
}

QStringList CoreRules::directOnlyToLines(const QString& listenerName, const QUrl& origin) {
  const QString inbound = QStringLiteral("IN-NAME,") + listenerName;
  QStringList lines;
  const QString host = origin.host(QUrl::FullyEncoded);
  const int port = origin.port(origin.scheme() == QLatin1String("https")  ? 443
                               : origin.scheme() == QLatin1String("http") ? 80
                                                                          : -1);
  // A host name in its ASCII form: nothing in it can end a condition.
  static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$"));
  QString destination;
  if (isAddress(host)) {
    destination = ipExpression(host) + QStringLiteral(",no-resolve");
  } else if (name.match(host).hasMatch()) {
    destination = QStringLiteral("DOMAIN,") + host.toLower();
  }
  if (origin.isValid() && !destination.isEmpty() && port > 0 && port <= 65535) {
    lines.append(QStringLiteral("AND,((") + inbound + QStringLiteral("),(") + destination +
                 QStringLiteral("),(DST-PORT,") + QString::number(port) + QStringLiteral(")),DIRECT"));
  }
  lines.append(inbound + QStringLiteral(",REJECT"));
  return lines;
}

QString CoreRules::target(RuleAction action) {
  switch (action) {
    case RuleAction::proxy:
      break;
    case RuleAction::direct:
      return QStringLiteral("DIRECT");
    case RuleAction::block:
      return QStringLiteral("REJECT");
  }
  return QStringLiteral("Proxy");
}

bool CoreRules::isBuiltinTarget(const QString& name) {
  return name == QLatin1String("DIRECT") || name == QLatin1String("REJECT") ||
         name == QLatin1String("REJECT-DROP") || name == QLatin1String("PASS");
}

QStringList CoreRules::processRuleLines(const std::vector<ProcessRule>& processRules,
                                        const ConfigWarningSink& warn, const QSet<QString>* outbounds) {
  QStringList lines;
  for (const ProcessRule& rule : processRules) {
    if (!rule.enabled || rule.matchValue.trimmed().isEmpty()) continue;
    if (const auto error = rule.validationError()) {
      if (warn)
        warn(QStringLiteral("Per-application rule %1 left out of the core rules: %2").arg(rule.id, *error));
      continue;
    }
    const QString target = rule.destination();
    if (outbounds && !isBuiltinTarget(target) && !outbounds->contains(target)) {
      if (warn) {
        warn(QStringLiteral(
                 "Per-application rule %1 left out of the core rules: its target %2 no longer exists")
                 .arg(rule.id, target));
      }
      continue;
    }
    lines.append(rule.toMihomoLine());
  }
  return lines;
}

std::vector<Rule> CoreRules::usableRules(const Policy& policy, const ConfigWarningSink& warn) {
  std::vector<Rule> rules;
  rules.reserve(policy.rules.size());
  for (const Rule& rule : policy.rules) {
    // A match rule's value never reaches a line.
    if (rule.type != RuleType::match) {
      if (const auto error = rule.validationError()) {
        if (warn) {
          warn(QStringLiteral("Policy rule %1 (%2) left out of the core rules: %3")
                   .arg(rule.id, key(rule.type), *error));
        }
        continue;
      }
    }
    rules.push_back(rule);
  }
  return rules;
}

QStringList CoreRules::policyRuleLines(const Rule& rule) {
  QStringList lines;
  const QString target = CoreRules::target(rule.action);
  QStringList conditions;
  if (rule.network != RuleNetwork::any) conditions.append(QStringLiteral("NETWORK,") + key(rule.network));
  QStringList ports;
  for (const QString& port : splitRuleValues(rule.port)) ports.append(QStringLiteral("DST-PORT,") + port);
  for (const QString& value : splitRuleValues(rule.value)) {
    QStringList parts{expression(rule.type, value)};
    parts += conditions;
    if (ports.isEmpty()) {
      lines.append(line(parts, target));
      continue;
    }
    for (const QString& port : ports) {
      QStringList withPort = parts;
      withPort.append(port);
      lines.append(line(withPort, target));
    }
  }
  return lines;
}

QStringList CoreRules::build(const Policy& policy, const std::vector<ProcessRule>& processRules,
                             bool processRoutingEnabled, const ConfigWarningSink& warn,
                             const QSet<QString>* outbounds) {
  const std::vector<Rule> rules = usableRules(policy, warn);
  QStringList lines;
  for (const char* rule : kSelfRules) lines.append(QLatin1String(rule));
  if (processRoutingEnabled) lines += processRuleLines(processRules, warn, outbounds);
  for (const char* rule : kLocalNetworkRules) lines.append(QLatin1String(rule));

  const QString telegram = telegramTarget(rules);
  for (const char* domain : kTelegramDomains) {
    lines.append(QStringLiteral("DOMAIN-SUFFIX,") + QLatin1String(domain) + QLatin1Char(',') + telegram);
  }
  for (const char* range : kTelegramRanges) {
    const QLatin1String text(range);
    lines.append(
        (text.contains(QLatin1Char(':')) ? QStringLiteral("IP-CIDR6,") : QStringLiteral("IP-CIDR,")) + text +
        QLatin1Char(',') + telegram + QStringLiteral(",no-resolve"));
  }

  bool hasMatch = false;
  for (const Rule& rule : rules) {
    if (rule.type == RuleType::match) {
      hasMatch = true;
      lines.append(QStringLiteral("MATCH,") + target(rule.action));
    } else {
      lines += policyRuleLines(rule);
    }
  }
  if (!hasMatch) lines.append(QStringLiteral("MATCH,Proxy"));
  return lines;
}

}  // namespace zelk
