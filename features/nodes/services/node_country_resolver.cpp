/*
 * Finds the two-letter country of a node's server, and separately spreads known IP metadata
 * between nodes with the same address. resolve() goes from cheap to costly: keywords in the text,
 * the cache, a lookup already running for that server, and last resolveServer(), which turns the
 * host into a public address and passes it to lookupCountryCode() for the HTTP services. The
 * coroutines can outlive the resolver while they wait, so they hold a QPointer to it and test that
 * before they read a member again. Failures inside a lookup end as the empty text, which is not
 * cached.
 */
#include "features/nodes/services/node_country_resolver.h"

#include <array>

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/base/timeout.h"
#include "core/text/ip_literal.h"

namespace zelk {

namespace {

using namespace std::chrono_literals;

// Applies to each waiting step on its own: a name that needs DNS, the primary and then the
// fallback service can take about 3 x 4 s = 12 s in all.
constexpr Millis kLookupLimit{4000};
// A country answer is a few dozen bytes; a larger one is not read to its end.
constexpr qint64 kAnswerLimit = 256 * 1024;

// Keywords have to be lower case, because they are compared with lower-cased text. A row holds at
// most five; unused places are null, and the loops over the table skip them.
struct CountryKeywords {
  const char* code;
  std::array<const char*, 5> keywords;  // null-terminated early for shorter rows
};

// Tried in this order: the order decides, not the place in the text.
constexpr CountryKeywords kCountryTable[] = {
    {"CN", {"cn", "china", "mainland", "中国", "大陆"}},
    {"HK", {"hk", "hongkong", "hong-kong", "香港"}},
    {"JP", {"jp", "japan", "tokyo", "日本"}},
    {"SG", {"sg", "singapore", "新加坡"}},
    {"US", {"us", "usa", "america", "美国"}},
    {"DE", {"de", "germany", "德国"}},
    {"GB", {"gb", "uk", "london", "英国"}},
    {"KR", {"kr", "korea", "韩国"}},
    {"TW", {"tw", "taiwan", "台湾"}},
    {"CA", {"ca", "canada", "加拿大"}},
    {"AU", {"au", "australia", "澳大利亚"}},
    {"IN", {"in", "india", "印度"}},
    {"NL", {"nl", "netherlands", "holland", "荷兰"}},
    {"FR", {"fr", "france", "法国"}},
    {"RU", {"ru", "russia", "俄罗斯"}},
    {"TH", {"th", "thailand", "泰国"}},
    {"VN", {"vn", "vietnam", "越南"}},
    {"MY", {"my", "malaysia", "马来西亚"}},
    {"ID", {"id", "indonesia", "印尼"}},
    {"PH", {"ph", "philippines", "菲律宾"}},
    {"BR", {"br", "brazil", "巴西"}},
    {"TR", {"tr", "turkey", "土耳其"}},
};

// Knows lower case only, so callers lower the text first. Chinese characters are not letters here,
// which lets "hk" count in "香港hk01".
bool isAsciiLetter(QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); }

// Tells keywords such as "hong-kong" from "香港". The latter kind is searched as a plain substring,
// since Chinese writing has no spaces that would mark a word's edges.
bool isWordKeyword(const QString& keyword) {
  for (const QChar c : keyword) {
    if (!isAsciiLetter(c) && !(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && c != QLatin1Char('-'))
      return false;
  }
  return true;
}

// A keyword of letters, digits and "-" counts only with no letter a-z right
// before or after it; digits and other characters do not stop it.
bool matchesKeyword(const QString& text, const QString& keyword) {
  if (!isWordKeyword(keyword)) return text.contains(keyword);
  // The search moves on by one character after a rejected place, because a later one may still
  // count: for "us" in "usa-us" the hit at 0 fails on the following "a", the hit at 4 stands after
  // "-" and at the end, so it matches.
  for (qsizetype at = text.indexOf(keyword); at >= 0; at = text.indexOf(keyword, at + 1)) {
    const bool clearBefore = at == 0 || !isAsciiLetter(text.at(at - 1));
    const qsizetype after = at + keyword.size();
    const bool clearAfter = after >= text.size() || !isAsciiLetter(text.at(after));
    if (clearBefore && clearAfter) return true;
  }
  return false;
}

QString codeOfKeyword(const QString& label) {
  for (const CountryKeywords& row : kCountryTable) {
    for (const char* keyword : row.keywords) {
      if (keyword != nullptr && label == QString::fromUtf8(keyword)) return QString::fromLatin1(row.code);
    }
  }
  return {};
}

// A strict address literal: the toolkit's own parser also takes the short and
// octal forms ("10.1" as 10.0.0.1, "010.0.0.1" as 8.0.0.1), which the core
// never reads as addresses, so two such servers would share metadata or a
// country that is not theirs.
std::optional<QHostAddress> strictAddress(const QString& text) {
  const std::string utf8 = text.toStdString();
  if (!text::isIpv4Literal(utf8) && !text::isIpv6Literal(utf8)) return std::nullopt;
  QHostAddress address;
  if (!address.setAddress(text)) return std::nullopt;
  return address;
}

// An address literal, IPv6 also in brackets.
std::optional<QHostAddress> literalAddress(const QString& host) {
  QString text = host.trimmed();
  if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
    text = text.mid(1, text.size() - 2);
  return strictAddress(text);
}

// A server that is no strict literal and whose last label is all digits
// ("10.1", "010.0.0.1") is no name either; the system's resolver would still
// read it as a loose address.
bool numericName(const QString& host) {
  // Dots at the end are dropped first, so that the rooted form "10.1." is judged like "10.1" and
  // not by an empty last label.
  QString text = host.trimmed();
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  const QString last = text.section(QLatin1Char('.'), -1);
  if (last.isEmpty()) return false;
  for (const QChar c : last) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

// Accepts exactly two letters A to Z after trimming and upper-casing: " us " gives "US", while
// "USA" or an error text gives the empty text.
QString normaliseCode(const QString& raw) {
  const QString code = raw.trimmed().toUpper();
  if (code.size() != 2) return {};
  for (const QChar c : code) {
    if (c < QLatin1Char('A') || c > QLatin1Char('Z')) return {};
  }
  return code;
}

// A value that is not a string becomes its JSON text, for example 12 becomes "12", which
// normaliseCode() then rejects. Callers rule out null beforehand.
QString textOf(const nlohmann::json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

QString serviceUrl(QString base, const QString& ip) {
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QLatin1Char('/') + ip;
}

// The callback owns a copy of the shared result and runs in the context of the application object,
// so it does not depend on the resolver still being there. A failed DNS lookup arrives as an empty
// address list, not as an exception.
QCoro::Task<QList<QHostAddress>> systemLookup(QString host) {
  SharedResult<QList<QHostAddress>> found;
  QHostInfo::lookupHost(host, QCoreApplication::instance(),
                        [found](const QHostInfo& info) mutable { found.complete(info.addresses()); });
  QList<QHostAddress> addresses = co_await found;
  co_return addresses;
}

}  // namespace

// m_clock reads m_options, so m_options has to stay declared before it in the class. The network
// manager is a child of the resolver and is deleted with it.
NodeCountryResolver::NodeCountryResolver(Options options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock != nullptr ? m_options.clock : &Clock::system()),
      m_network(new QNetworkAccessManager(this)) {
  if (!m_options.lookupHost) m_options.lookupHost = systemLookup;
}

NodeCountryResolver::~NodeCountryResolver() { dispose(); }

// The flag is set before the aborts because abort() emits finished, which ends the waiting fetch;
// lookupCountryCode() then sees the flag and does not go on to the fallback service. Replies are
// found as children of their network manager.
void NodeCountryResolver::dispose() {
  m_disposed = true;
  for (QNetworkReply* reply : m_network->findChildren<QNetworkReply*>()) reply->abort();
}

QString NodeCountryResolver::inferCountry(const QString& name, const QString& server) {
  // The space keeps a keyword from forming across the seam of the two texts. With the name "US"
  // and a server ending in ".jp" the result is "JP", because that row comes earlier in the table.
  const QString text = (name + QLatin1Char(' ') + server).toLower();
  for (const CountryKeywords& row : kCountryTable) {
    for (const char* keyword : row.keywords) {
      if (keyword != nullptr && matchesKeyword(text, QString::fromUtf8(keyword)))
        return QString::fromLatin1(row.code);
    }
  }
  const QString label = server.trimmed().toLower().section(QLatin1Char('.'), -1);
  const QString fromKeyword = codeOfKeyword(label);
  if (!fromKeyword.isEmpty()) return fromKeyword;
  // Two letters at the end of the host name count as a country code even when the table has no
  // such row: a server ending in ".se" gives "SE".
  if (label.size() == 2 && isAsciiLetter(label.at(0)) && isAsciiLetter(label.at(1))) return label.toUpper();
  return {};
}

bool NodeCountryResolver::isPrivateAddress(const QHostAddress& address) {
  if (address.isLoopback()) return true;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    const quint32 ip = address.toIPv4Address();
    const quint32 a = ip >> 24;
    const quint32 b = (ip >> 16) & 0xff;
    // Whole first-octet blocks: 0, 10 and 127, and from 224 upwards multicast, the reserved range
    // and broadcast.
    if (a == 0 || a == 10 || a == 127 || a >= 224) return true;
    if (a == 100 && b >= 64 && b <= 127) return true;
    if (a == 169 && b == 254) return true;
    if (a == 172 && b >= 16 && b <= 31) return true;
    if (a == 192 && b == 168) return true;
    return false;
  }
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    if (address == QHostAddress(QHostAddress::AnyIPv6)) return true;
    // "::ffff:10.1.2.3" is the IPv4 address in IPv6 notation: judged as that
    // address, so a private one is never sent to a geolocation service.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    // The recursion is one level deep, as the address built from the number is plain IPv4.
    if (mapped) return isPrivateAddress(QHostAddress(v4));
    const QString text = address.toString().toLower();
    // "fc" and "fd" stand for unique-local fc00::/7; "fe8" to "feb" for link-local fe80::/10,
    // whose second byte runs from 80 to bf.
    for (const char* prefix : {"fc", "fd", "fe8", "fe9", "fea", "feb"}) {
      if (text.startsWith(QLatin1String(prefix))) return true;
    }
    return false;
  }
  return true;  // not an address at all
}

QCoro::Task<QString> NodeCountryResolver::resolve(QString name, QString server) {
  const QString inferred = inferCountry(name, server);
  if (!inferred.isEmpty()) co_return inferred;
  // The key ignores case and outer spaces, as host names do not depend on case, so differently
  // typed forms of one server share the cache entry and the running lookup.
  const QString key = server.trimmed().toLower();
  if (key.isEmpty()) co_return QString();
  const auto cached = m_cache.constFind(key);
  if (cached != m_cache.constEnd()) co_return *cached;

  SharedResult<QString> pending;
  const auto inFlight = m_inFlight.constFind(key);
  if (inFlight != m_inFlight.constEnd()) {
    pending = *inFlight;
  } else {
    pending = SharedResult<QString>::run(resolveServer(server.trimmed()));
    // Entered before onDone() is attached, so that the removal there finds the entry. The other
    // way round, a lookup that had already ended could leave its entry behind and answer later
    // calls with an old result.
    m_inFlight.insert(key, pending);
    QPointer<NodeCountryResolver> self(this);
    pending.onDone([self, key, pending]() {
      // The lookup may end after the resolver is destroyed; its maps are then gone too.
      if (!self) return;
      self->m_inFlight.remove(key);
      // Only a found code is kept, and then for the resolver's whole life. After an empty or
      // failed result the next call asks again.
      if (!pending.isFailed() && !pending.get().isEmpty()) self->m_cache.insert(key, pending.get());
    });
  }
  QString code;
  try {
    // Nothing after this wait touches a member, so no check of the resolver is needed here. An
    // error of the shared lookup becomes the empty text for each caller waiting on it.
    code = co_await pending;
  } catch (...) {
    code.clear();
  }
  co_return code;
}

QCoro::Task<QString> NodeCountryResolver::resolveServer(QString host) {
  QPointer<NodeCountryResolver> self(this);
  try {
    const NodeGeolocationServices services =
        m_options.services ? m_options.services() : NodeGeolocationServices{};
    // Not set up: nothing is sent, not even a DNS question.
    if (m_disposed ||
        (services.primaryBaseUrl.trimmed().isEmpty() && services.fallbackBaseUrl.trimmed().isEmpty())) {
      co_return QString();
    }
    std::optional<QHostAddress> address = literalAddress(host);
    if (!address && numericName(host)) co_return QString();
    if (!address) {
      auto lookup = SharedResult<QList<QHostAddress>>::run(m_options.lookupHost(host));
      auto limited = withTimeout(lookup, kLookupLimit, *m_clock);
      const std::optional<QList<QHostAddress>> found = co_await limited;
      // `self` is tested first, since reading m_disposed of a destroyed resolver would be
      // undefined behaviour. An empty `found` means the time limit passed.
      if (!self || m_disposed || !found) co_return QString();
      for (const QHostAddress& candidate : *found) {
        if (!isPrivateAddress(candidate)) {
          address = candidate;
          break;
        }
      }
      if (!address) co_return QString();
    }
    // Matters for a server given as a literal; addresses from DNS have passed this test above.
    if (isPrivateAddress(*address)) co_return QString();
    auto asking = lookupCountryCode(address->toString());
    const std::optional<QString> answer = co_await asking;
    if (!self || !answer) co_return QString();
    co_return normaliseCode(*answer);
  } catch (...) {
    co_return QString();
  }
}

// GET `url` with a 4 s limit; the body of a 2xx answer, or a thrown error.
static QCoro::Task<QByteArray> fetchLimited(QNetworkAccessManager* network, QUrl url, Clock& clock) {
  QNetworkRequest request(url);
  request.setRawHeader("Accept", "application/json");
  // The reply belongs to the network manager and can be deleted with it during the wait, hence the
  // guarded pointer.
  QPointer<QNetworkReply> reply = network->get(request);
  SharedResult<> finished;
  QObject::connect(reply, &QNetworkReply::finished, reply, [finished]() mutable { finished.complete(); });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kAnswerLimit && reply) reply->abort();
  });
  auto limited = withTimeout(finished, kLookupLimit, clock);
  const auto inTime = co_await limited;
  if (!reply) throw std::runtime_error("lookup abandoned");
  // Scheduled before the error checks so that every exit below releases the reply. The deletion
  // waits for the event loop, so the reply can still be read here.
  reply->deleteLater();
  if (!inTime) {
    reply->abort();
    throw std::runtime_error("lookup timed out");
  }
  // Qt also reports HTTP statuses from 400 up as an error, so they end here without a look at the
  // status code.
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  QByteArray body = reply->readAll();
  // Tested again on the bytes read, which does not rely on a progress signal having come in time.
  if (body.size() > kAnswerLimit) throw std::runtime_error("answer too large");
  co_return body;
}

QCoro::Task<std::optional<QString>> NodeCountryResolver::lookupCountryCode(QString ip) {
  QPointer<NodeCountryResolver> self(this);
  const NodeGeolocationServices services =
      m_options.services ? m_options.services() : NodeGeolocationServices{};
  const QString primary = services.primaryBaseUrl.trimmed();
  const QString fallback = services.fallbackBaseUrl.trimmed();
  if (!primary.isEmpty()) {
    // Stays false after a network error, a timeout or a body that is no JSON object; only then is
    // the fallback service asked.
    bool answered = false;
    std::optional<QString> country;
    try {
      auto fetch = fetchLimited(m_network, QUrl(serviceUrl(primary, ip)), *m_clock);
      const QByteArray body = co_await fetch;
      // The last argument turns exceptions off: broken JSON gives a discarded value instead.
      const auto json = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
      if (!json.is_discarded() && json.is_object()) {
        answered = true;
        const auto member = json.find("country");
        if (member != json.end() && !member->is_null()) country = textOf(*member);
      }
    } catch (...) {
      answered = false;
    }
    // An object answer is the answer, even without a country.
    if (answered) co_return country;
    if (!self || m_disposed) co_return std::nullopt;
  }
  if (fallback.isEmpty()) co_return std::nullopt;
  QUrl url(serviceUrl(fallback, ip));
  url.setQuery(QStringLiteral("fields=success,country_code"));
  auto fetch = fetchLimited(m_network, url, *m_clock);
  // Not caught here: a failure of the fallback goes up to resolveServer(), which turns it into the
  // empty text.
  const QByteArray body = co_await fetch;
  const auto json = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) co_return std::nullopt;
  const auto success = json.find("success");
  // Only an explicit false is a refusal; a missing or non-boolean "success" leaves the decision to
  // "country_code".
  if (success != json.end() && success->is_boolean() && !success->get<bool>()) co_return std::nullopt;
  const auto member = json.find("country_code");
  if (member == json.end() || member->is_null()) co_return std::nullopt;
  co_return textOf(*member);
}

// Works in two passes: the first collects type and score per address from nodes that have both,
// the second fills nodes that lack one or both. Collecting first lets a node be filled from one
// further down the list.
QList<Node> fillMissingNodeIPMetadata(const QList<Node>& nodes) {
  struct Source {
    NodeIpType type = NodeIpType::unknown;
    int score = 0;
    QString ipSource;
    bool conflicted = false;
  };
  const auto addressKey = [](const Node& node) -> QString {
    // The address is written back in the toolkit's own form, so different spellings of one IPv6
    // address share a key. Host names get an empty key and take no part.
    const std::optional<QHostAddress> address = strictAddress(node.server.trimmed());
    return address ? address->toString() : QString();
  };
  QHash<QString, Source> sources;
  for (const Node& node : nodes) {
    if (node.ipType == NodeIpType::unknown || !node.riskScore) continue;
    const QString key = addressKey(node);
    if (key.isEmpty()) continue;
    auto it = sources.find(key);
    if (it == sources.end()) {
      sources.insert(key, {node.ipType, *node.riskScore, node.ipInfoSource, false});
    } else if (!it->conflicted) {
      // One disagreement rules the address out for good: scores 20, 30 and 20 give no source, not
      // a majority of 20.
      if (it->type != node.ipType || it->score != *node.riskScore) {
        it->conflicted = true;
      } else {
        it->ipSource = node.ipInfoSource;  // the later node is the source
      }
    }
  }
  if (sources.isEmpty()) return nodes;

  QList<Node> out = nodes;
  bool changed = false;
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes.at(i);
    const QString key = addressKey(node);
    if (key.isEmpty()) continue;
    const auto it = sources.constFind(key);
    if (it == sources.constEnd() || it->conflicted) continue;
    const bool knownType = node.ipType != NodeIpType::unknown;
    if (knownType && node.riskScore) continue;
    // What a node already knows has to agree with the source. A node with score 40 and no type
    // stays as it is when the source says 25, so values from two measurements are not mixed.
    if (knownType && node.ipType != it->type) continue;
    if (node.riskScore && *node.riskScore != it->score) continue;
    Node filled = node;
    filled.ipType = it->type;
    filled.riskScore = it->score;
    if (filled.ipInfoSource.isEmpty()) filled.ipInfoSource = it->ipSource;
    if (filled == node) continue;
    out[i] = std::move(filled);
    changed = true;
  }
  return changed ? out : nodes;
}

}  // namespace zelk
