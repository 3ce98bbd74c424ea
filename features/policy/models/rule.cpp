/*
 * Defines how one routing rule is written, read, edited and checked. The key functions and their
 * FromKey counterparts translate between enumerations and stored texts, and toJson and fromJson
 * are built on them. Reading is lenient about unknown keywords and does not judge values; that is
 * left to validationError, which splits the value and port with splitRuleValues and applies the
 * check that fits the rule's type. Constructing a rule does not normalise it, so copyWith, toJson
 * and fromJson each apply the limits on the DNS mode themselves.
 */
#include "features/policy/models/rule.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/storage/secure_storage.h"
#include "core/text/format_error.h"
#include "core/text/ip_literal.h"

namespace zelk {

namespace {

// No text becomes an empty string, which equals none of the keywords, so the callers reach their
// fallback without a case of their own.
QString lowerTrimmed(std::optional<QStringView> text) {
  return text ? text->trimmed().toString().toLower() : QString();
}

std::optional<QString> optionalText(const nlohmann::ordered_json& json, const char* name) {
  const auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatError(std::string("rule member \"") + name + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

// Adds the prefix to each value that lacks it, so "a.com, full:b.com" with "full:" becomes
// "full:a.com,full:b.com". Spaces around values and empty entries are lost on the way.
QString prefixValues(const QString& value, const QString& prefix) {
  QStringList pieces = splitRuleValues(value);
  for (QString& piece : pieces) {
    if (!piece.startsWith(prefix)) piece.prepend(prefix);
  }
  return pieces.join(QLatin1Char(','));
}

// A domain value also becomes a resolver-policy key, which the core refuses
// (failing the whole start) when it ends with a dot or has an empty label.
// Keywords and regular expressions are no domain names and are not checked.
bool isDomainPattern(const QString& raw) {
  QString host = raw.trimmed();
  if (host.startsWith(QLatin1String("keyword:")) || host.startsWith(QLatin1String("regexp:"))) return true;
  // Each prefix is taken off at most once and in this order, so "domain:full:a.com" is checked as
  // "a.com".
  for (const QLatin1String prefix : {QLatin1String("domain:"), QLatin1String("full:")}) {
    if (host.startsWith(prefix)) host = host.mid(prefix.size());
  }
  // "*." and "+." wildcards are labels of their own: "*..a.com" still has an empty one.
  return !host.endsWith(QLatin1Char('.')) && !host.contains(QLatin1String(".."));
}

// The one place that decides which types carry a DNS mode; editing, writing and reading all ask
// it, so they stay in agreement.
bool keepsDnsMode(RuleType type) { return type == RuleType::geosite || type == RuleType::domain; }

}  // namespace

// These texts are stored, and ruleTypeFromKey must recognise each of them. The switch has no
// default, so a compiler can warn when a new enumerator is not handled.
QString key(RuleType type) {
  switch (type) {
    case RuleType::geosite:
      return QStringLiteral("geosite");
    case RuleType::geoip:
      return QStringLiteral("geoip");
    case RuleType::domain:
      return QStringLiteral("domain");
    case RuleType::ip:
      return QStringLiteral("ip");
    case RuleType::process:
      return QStringLiteral("process");
    case RuleType::match:
      break;
  }
  return QStringLiteral("match");
}

QString label(RuleType type) {
  switch (type) {
    case RuleType::geosite:
      return QStringLiteral("GeoSite");
    case RuleType::geoip:
      return QStringLiteral("GeoIP");
    case RuleType::domain:
      return QStringLiteral("Domain");
    case RuleType::ip:
      return QStringLiteral("IP");
    case RuleType::process:
      return QStringLiteral("Process");
    case RuleType::match:
      break;
  }
  return QStringLiteral("Match");
}

QString key(RuleAction action) {
  switch (action) {
    case RuleAction::proxy:
      break;
    case RuleAction::direct:
      return QStringLiteral("direct");
    case RuleAction::block:
      return QStringLiteral("block");
  }
  return QStringLiteral("proxy");
}

// The automatic mode is stored as an empty text, which ruleDnsModeFromKey reads back as automatic
// through its fallback. The china mode is stored as "cn".
QString key(RuleDnsMode mode) {
  switch (mode) {
    case RuleDnsMode::automatic:
      break;
    case RuleDnsMode::china:
      return QStringLiteral("cn");
    case RuleDnsMode::foreign:
      return QStringLiteral("foreign");
  }
  return QString();
}

// As with the DNS mode, the default is an empty text that ruleNetworkFromKey turns back into any.
QString key(RuleNetwork network) {
  switch (network) {
    case RuleNetwork::any:
      break;
    case RuleNetwork::tcp:
      return QStringLiteral("tcp");
    case RuleNetwork::udp:
      return QStringLiteral("udp");
  }
  return QString();
}

// Several core keywords share one type, so a rule read as "ip-cidr6" is written back as "ip". An
// unknown keyword gives match, and fromJson then drops the value.
RuleType ruleTypeFromKey(std::optional<QStringView> text) {
  const QString k = lowerTrimmed(text);
  if (k == QLatin1String("geosite")) return RuleType::geosite;
  if (k == QLatin1String("geoip")) return RuleType::geoip;
  if (k == QLatin1String("domain") || k == QLatin1String("domain-suffix") ||
      k == QLatin1String("domain-keyword"))
    return RuleType::domain;
  if (k == QLatin1String("ip") || k == QLatin1String("ip-cidr") || k == QLatin1String("ip-cidr6"))
    return RuleType::ip;
  if (k == QLatin1String("process") || k == QLatin1String("process-name") ||
      k == QLatin1String("process-path"))
    return RuleType::process;
  return RuleType::match;
}

// "reject" is only an accepted spelling: it is written back as "block".
RuleAction ruleActionFromKey(std::optional<QStringView> text) {
  const QString k = lowerTrimmed(text);
  if (k == QLatin1String("direct")) return RuleAction::direct;
  if (k == QLatin1String("block") || k == QLatin1String("reject")) return RuleAction::block;
  return RuleAction::proxy;
}

RuleDnsMode ruleDnsModeFromKey(std::optional<QStringView> text) {
  const QString k = lowerTrimmed(text);
  if (k == QLatin1String("cn")) return RuleDnsMode::china;
  if (k == QLatin1String("foreign")) return RuleDnsMode::foreign;
  return RuleDnsMode::automatic;
}

RuleNetwork ruleNetworkFromKey(std::optional<QStringView> text) {
  const QString k = lowerTrimmed(text);
  if (k == QLatin1String("tcp")) return RuleNetwork::tcp;
  if (k == QLatin1String("udp")) return RuleNetwork::udp;
  return RuleNetwork::any;
}

// " a, ,b," gives "a" and "b". A text of nothing but commas and spaces gives an empty list, which
// validationError takes as no port at all.
QStringList splitRuleValues(const QString& text) {
  QStringList values;
  for (const QString& piece : text.split(QLatin1Char(','))) {
    QString trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) values.append(std::move(trimmed));
  }
  return values;
}

bool containsControlCharacter(QStringView text) {
  for (QChar c : text) {
    // The control category includes tabs as well as line breaks. The two Unicode separators belong
    // to other categories and have to be named.
    if (c.category() == QChar::Other_Control || c.unicode() == 0x2028 || c.unicode() == 0x2029) return true;
  }
  return false;
}

Rule::Rule(RuleType type, QString value, RuleAction action, std::optional<QString> id, RuleDnsMode dnsMode,
           RuleNetwork network, QString port)
    : id(id ? std::move(*id) : makeUuidV4()),
      type(type),
      value(std::move(value)),
      action(action),
      dnsMode(dnsMode),
      network(network),
      port(std::move(port)) {}

Rule Rule::copyWith(const RuleChanges& changes) const {
  Rule next = *this;
  // The type has to be settled first, since the value and the DNS mode below depend on the new
  // one. A domain rule in foreign mode that becomes an ip rule falls back to automatic, and
  // turning it into a domain rule again does not bring foreign back.
  next.type = changes.type.value_or(type);
  // For a match rule even a value given in the changes is ignored.
  next.value = next.type == RuleType::match ? QString() : changes.value.value_or(value);
  next.action = changes.action.value_or(action);
  next.dnsMode = keepsDnsMode(next.type) ? changes.dnsMode.value_or(dnsMode) : RuleDnsMode::automatic;
  next.network = changes.network.value_or(network);
  next.port = changes.port.value_or(port);
  return next;
}

nlohmann::ordered_json Rule::toJson(std::optional<int> sortOrder) const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id.toStdString();
  json["rule_type"] = key(type).toStdString();
  json["match_value"] = value.toStdString();
  json["action"] = key(action).toStdString();
  // The constructor accepts a DNS mode with any type, so a mode the type does not keep is left out
  // here.
  json["dns_mode"] = keepsDnsMode(type) ? key(dnsMode).toStdString() : std::string();
  json["network"] = key(network).toStdString();
  json["port"] = port.toStdString();
  if (sortOrder) json["sort_order"] = *sortOrder;
  return json;
}

Rule Rule::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw FormatError("a rule is not an object");
  const std::optional<QString> ruleType = optionalText(json, "rule_type");
  const std::optional<QString> coreType = optionalText(json, "type");
  const std::optional<QString> matchValue = optionalText(json, "match_value");
  // A present "match_value" wins even when it is empty. "value" is looked up only when the other
  // is absent or null, so its JSON type is checked only then.
  QString value = matchValue ? *matchValue : optionalText(json, "value").value_or(QString());
  // Only a rule without "rule_type" is taken as the core's form. When both are present, "type"
  // affects neither the value nor the type, though it must still be a text or null.
  if (!ruleType && coreType) {
    // The core's keyword form: DOMAIN is an exact domain and DOMAIN-KEYWORD a
    // word, which our form writes as prefixes; a DOMAIN-SUFFIX value is already
    // what a plain domain means here.
    const QString keyword = coreType->trimmed().toUpper();
    // "DOMAIN" with "a.com,b.com" becomes "full:a.com,full:b.com"; the type itself is worked out
    // below, where "domain" and "domain-keyword" both give domain.
    if (keyword == QLatin1String("DOMAIN")) value = prefixValues(value, QStringLiteral("full:"));
    if (keyword == QLatin1String("DOMAIN-KEYWORD")) value = prefixValues(value, QStringLiteral("keyword:"));
  }
  // Both choices are named variables, so this refers to one of them without a copy, and the view
  // made from it on the next line stays valid.
  const std::optional<QString>& typeText = ruleType ? ruleType : coreType;
  const RuleType type = ruleTypeFromKey(typeText ? std::optional<QStringView>(*typeText) : std::nullopt);
  const auto view = [](const std::optional<QString>& text) {
    return text ? std::optional<QStringView>(*text) : std::nullopt;
  };
  std::optional<QString> id = optionalText(json, "id");
  // The view points into a temporary that lives until the end of this statement. That is long
  // enough for the call, but the view must not be stored for later use.
  const RuleAction action = ruleActionFromKey(view(optionalText(json, "action")));
  const RuleNetwork network = ruleNetworkFromKey(view(optionalText(json, "network")));
  QString port = optionalText(json, "port").value_or(QString());
  const std::optional<QString> dnsText = optionalText(json, "dns_mode");
  const RuleDnsMode dnsMode = keepsDnsMode(type) ? ruleDnsModeFromKey(view(dnsText)) : RuleDnsMode::automatic;
  if (type == RuleType::match) value.clear();
  return Rule(type, std::move(value), action, std::move(id), dnsMode, network, std::move(port));
}

namespace {

// A port entry as the core reads DST-PORT: one port, or a range "a-b" whose
// start is not above its end, each 0-65535.
bool isPortEntry(const QString& entry) {
  // At most five digits per number keep toInt from overflowing. The form alone lets 70000 through;
  // the limits below refuse it.
  static const QRegularExpression form(QStringLiteral("^([0-9]{1,5})(?:-([0-9]{1,5}))?$"));
  const QRegularExpressionMatch match = form.match(entry);
  if (!match.hasMatch()) return false;
  const int start = match.captured(1).toInt();
  // A single port is treated as a range of one, so the comparison below covers both forms.
  const int end = match.captured(2).isEmpty() ? start : match.captured(2).toInt();
  return start <= 65535 && end <= 65535 && start <= end;
}

// An address, or an address with a prefix length that fits its family.
bool isAddressOrCidr(const QString& value) {
  const qsizetype slash = value.indexOf(QLatin1Char('/'));
  const std::string address = (slash < 0 ? value : value.left(slash)).toStdString();
  const bool v4 = text::isIpv4Literal(address);
  if (!v4 && !text::isIpv6Literal(address)) return false;
  if (slash < 0) return true;
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
  const QString prefix = value.mid(slash + 1);
  if (!digits.match(prefix).hasMatch()) return false;
  return prefix.toInt() <= (v4 ? 32 : 128);
}

// GeoSite and GeoIP category names ("cn", "geolocation-!cn", "google@cn"):
// nothing that a rule line or the core's condition list would split on.
bool isCategoryName(const QString& value) {
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_.!@:/-]+$"));
  return form.match(value).hasMatch();
}

// The core reads a rule with a network or a port as a logical rule whose
// conditions sit in parentheses; it finds them by pairing parentheses, so an
// unpaired one in a value breaks the whole line.
bool hasBalancedParentheses(const QString& value) {
  int depth = 0;
  for (const QChar c : value) {
    if (c == QLatin1Char('(')) ++depth;
    // Dropping below zero must fail at once: ")(" ends at zero but has no proper pair.
    if (c == QLatin1Char(')') && --depth < 0) return false;
  }
  return depth == 0;
}

// Cuts the value to 80 characters so that a long one cannot swell the message.
QString quoted(const QString& value) { return QStringLiteral("\"") + value.left(80) + QStringLiteral("\""); }

}  // namespace

std::optional<QString> Rule::validationError() const {
  // This must look at the whole texts before they are split: splitting trims each piece and would
  // hide a line break at its edge. It comes before the match exit, so it covers match rules as
  // well.
  if (containsControlCharacter(value) || containsControlCharacter(port)) {
    return QStringLiteral(
        "Rule values and ports may not contain line breaks or other control characters"
        " / 规则值和端口不能包含换行符或其他控制字符");
  }
  if (type == RuleType::match) return std::nullopt;
  for (const QString& entry : splitRuleValues(port)) {
    if (!isPortEntry(entry)) {
      return QStringLiteral(
                 "%1 is not a port (0-65535) or a range like 80-90 / %1 不是端口（0-65535）或 80-90 "
                 "这样的范围")
          .arg(quoted(entry));
    }
  }
  // Either a network or a port is enough to make the rule logical; this decides whether the
  // parentheses check at the end of the loop applies.
  const bool logical = network != RuleNetwork::any || !splitRuleValues(port).isEmpty();
  for (const QString& piece : splitRuleValues(value)) {
    switch (type) {
      case RuleType::domain:
        // Keywords and regular expressions pass this check unseen, so "regexp:^a..b$" is not
        // refused for its two dots.
        if (!isDomainPattern(piece)) {
          return QStringLiteral(
              "Domain rule values may not end with \".\" or contain an empty label (\"..\")"
              " / 域名规则值不能以“.”结尾，也不能包含空标签（“..”）");
        }
        if (piece.startsWith(QLatin1String("regexp:"))) {
          // Skips the seven characters of "regexp:", leaving the bare expression to compile.
          const QRegularExpression expression(piece.mid(7));
          if (!expression.isValid()) {
            return QStringLiteral("%1 is not a valid regular expression: %2 / %1 不是有效的正则表达式：%2")
                .arg(quoted(piece), expression.errorString());
          }
        } else if (!piece.startsWith(QLatin1String("keyword:")) &&
                   (piece.contains(QLatin1Char('(')) || piece.contains(QLatin1Char(')')))) {
          return QStringLiteral("%1 is not a domain / %1 不是域名").arg(quoted(piece));
        }
        break;
      case RuleType::ip:
        if (!isAddressOrCidr(piece)) {
          return QStringLiteral("%1 is not an IP address or CIDR / %1 不是 IP 地址或 CIDR")
              .arg(quoted(piece));
        }
        break;
      case RuleType::geoip: {
        const std::string address = piece.section(QLatin1Char('/'), 0, 0).toStdString();
        const bool looksLikeAddress = text::isIpv4Literal(address) || text::isIpv6Literal(address);
        if (looksLikeAddress ? !isAddressOrCidr(piece) : !isCategoryName(piece)) {
          return QStringLiteral("%1 is not a country code or CIDR / %1 不是国家代码或 CIDR")
              .arg(quoted(piece));
        }
        break;
      }
      case RuleType::geosite:
        if (!isCategoryName(piece)) {
          return QStringLiteral("%1 is not a GeoSite category / %1 不是 GeoSite 分类").arg(quoted(piece));
        }
        break;
      // A process value has no form to check here, so apart from control characters only its
      // parentheses can get it refused.
      case RuleType::process:
      case RuleType::match:
        break;
    }
    // "a(b" as a process value passes while the network is any and the port is empty, but is
    // refused once the rule is limited to tcp. Changing the network or port can therefore make an
    // unchanged value invalid.
    if (logical && !hasBalancedParentheses(piece)) {
      return QStringLiteral(
                 "%1 has unpaired parentheses, which a rule with a protocol or port cannot carry"
                 " / %1 含有不成对的括号，带协议或端口的规则无法使用")
          .arg(quoted(piece));
    }
  }
  return std::nullopt;
}

}  // namespace zelk
