#include "features/connect/services/outlet_geo_service.h"

#include <cmath>

#include <QCoreApplication>
#include <QHostInfo>
#include <QRegularExpression>
#include <QUrlQuery>

#include "core/base/text.h"
#include "core/base/timeout.h"
#include "core/text/json_depth.h"
#include "features/connect/services/http_fetch.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

const QString kSourceKey = QStringLiteral("@source");
constexpr auto kHit = std::chrono::seconds(600);
constexpr auto kMiss = std::chrono::seconds(300);
const char kFieldsByAddress[] = "success,city,country_code,region_code,latitude,longitude";
const char kFieldsOfCaller[] = "success,ip,city,country_code,region_code,latitude,longitude";

QUrl withPath(const QUrl& origin, const QString& path, const QList<QPair<QString, QString>>& query = {}) {
  QUrl url = origin;
  url.setPath(path);
  if (!query.isEmpty()) {
    QUrlQuery q;
    q.setQueryItems(query);
    url.setQuery(q);
  }
  return url;
}

// An answer object that the geolocation service did not mark as failed.
bool isSuccess(const Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("success");
  return !(it != data.end() && it->is_boolean() && !it->get<bool>());
}

QString optionalText(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("geolocation: \"") + key + "\" is not a text");
  return fromUtf8(it->get_ref<const std::string&>());
}

std::optional<QHostAddress> parseAddress(const QString& text) {
  QHostAddress address;
  if (!address.setAddress(text.trimmed())) return std::nullopt;
  // Scoped IPv6 addresses name a local interface; they are never public.
  if (!address.scopeId().isEmpty()) return std::nullopt;
  return address;
}

std::optional<QHostAddress> publicAddress(const QString& text) {
  std::optional<QHostAddress> address = parseAddress(text);
  if (address && OutletGeoService::isPublic(*address)) return address;
  return std::nullopt;
}

}  // namespace

OutletGeoService::OutletGeoService(HostsReader hosts, Clock& clock, Limits limits, SystemResolver resolver,
                                   QString sourcePassword)
    : m_hosts(std::move(hosts)),
      m_clock(clock),
      m_limits(limits),
      m_resolver(resolver ? std::move(resolver) : hostInfoResolver(clock, limits.dns)),
      m_sourcePassword(std::move(sourcePassword)),
      m_direct(makeDirectClient()) {}

OutletGeoService::~OutletGeoService() { *m_alive = false; }

void OutletGeoService::dispose() { m_direct.reset(); }

bool OutletGeoService::isPublic(const QHostAddress& input) {
  QHostAddress address = input;
  // An IPv4 address written in IPv6 form is judged as the IPv4 address it is.
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol) address = QHostAddress(v4);
  if (address.isNull() || address.isLoopback()) return false;
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    const QString text = address.toString().toLower();
    if (text == QLatin1String("::")) return false;
    for (const char* prefix : {"fc", "fd", "fe8", "fe9", "fea", "feb"}) {
      if (text.startsWith(QLatin1String(prefix))) return false;
    }
    return true;
  }
  const quint32 ip = address.toIPv4Address();
  const int a = static_cast<int>(ip >> 24);
  const int b = static_cast<int>((ip >> 16) & 0xff);
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  return true;
}

OutletGeoService::Point OutletGeoService::pointFromData(const QString& ip, const Json& data) {
  const auto number = [&data](const char* key) -> std::optional<double> {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (!it->is_number())
      throw std::runtime_error(std::string("geolocation: \"") + key + "\" is not a number");
    return it->get<double>();
  };
  const std::optional<double> latitude = number("latitude");
  const std::optional<double> longitude = number("longitude");
  const QString city = optionalText(data, "city");
  const QString country = optionalText(data, "country_code");
  const QString region = optionalText(data, "region_code");
  if (!latitude || !longitude || !(std::abs(*latitude) <= 90) || !(std::abs(*longitude) <= 180))
    return std::nullopt;
  return OutletGeoPoint{ip, city, *latitude, *longitude, country, region};
}

OutletGeoService::SystemResolver OutletGeoService::hostInfoResolver(Clock& clock, Millis limit) {
  return [&clock, limit](const QString& name) {
    SharedResult<QList<QHostAddress>> result;
    std::shared_ptr<Timer> timer = clock.createTimer();
    const int id = QHostInfo::lookupHost(
        name, QCoreApplication::instance(), [result, timer](const QHostInfo& info) mutable {
          timer->stop();
          result.complete(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
        });
    timer->start(limit, false, [result, id]() mutable {
      QHostInfo::abortHostLookup(id);
      result.complete({});
    });
    return result;
  };
}

std::optional<OutletGeoService::Point> OutletGeoService::fresh(const QString& key) const {
  auto it = m_cache.find(key);
  if (it == m_cache.end() || !(it->second.expires > m_clock.now())) return std::nullopt;
  return it->second.point;
}

void OutletGeoService::remember(const QString& key, const Point& point) {
  m_cache[key] =
      CacheEntry{m_clock.now() + (point ? std::chrono::duration_cast<std::chrono::microseconds>(kHit)
                                        : std::chrono::duration_cast<std::chrono::microseconds>(kMiss)),
                 point};
}

QCoro::Task<std::optional<Json>> OutletGeoService::fetchJson(QNetworkAccessManager& client, QUrl url,
                                                             Millis whole) {
  QCoro::Task<std::optional<Fetched>> request =
      fetchGet(client, std::move(url), {{"accept", "application/json"}}, {.whole = whole}, m_clock);
  const std::optional<Fetched> fetched = co_await request;
  if (!fetched) co_return std::nullopt;
  try {
    // Answers are flat objects; deep nesting only costs stack in later copies.
    text::checkJsonDepth(
        std::string_view(fetched->body.constData(), static_cast<std::size_t>(fetched->body.size())));
  } catch (...) {
    co_return std::nullopt;
  }
  Json data = Json::parse(fetched->body.constBegin(), fetched->body.constEnd(), nullptr, false);
  if (data.is_discarded()) co_return std::nullopt;
  co_return data;
}

QCoro::Task<OutletGeoService::Point> OutletGeoService::resolve(QString host) {
  const QString key = host.trimmed().toLower();
  if (key.isEmpty()) co_return std::nullopt;
  const OutletGeoHosts hosts = m_hosts ? m_hosts() : OutletGeoHosts{};
  // Not configured: nothing is asked, nothing resolved and nothing remembered.
  if (hosts.geolocation.isEmpty() || !m_direct) co_return std::nullopt;
  if (std::optional<Point> cached = fresh(key)) co_return *cached;
  SharedResult<Point> shared;
  if (auto it = m_inFlight.find(key); it != m_inFlight.end()) {
    shared = it->second;
  } else {
    shared = SharedResult<Point>::run(lookup(key, hosts));
    if (!shared.isDone()) m_inFlight[key] = shared;
  }
  Point point = co_await shared;
  co_return point;
}

QCoro::Task<OutletGeoService::Point> OutletGeoService::lookup(QString key, OutletGeoHosts hosts) {
  const std::shared_ptr<bool> alive = m_alive;
  Point point;
  std::optional<QHostAddress> address = parseAddress(key);
  if (!address) {
    QCoro::Task<std::optional<QHostAddress>> resolving = resolveDomain(key, hosts);
    address = co_await resolving;
    if (!*alive) co_return std::nullopt;
  }
  if (address && isPublic(*address) && m_direct) {
    const QString ip = address->toString();
    QCoro::Task<std::optional<Json>> request = fetchJson(
        *m_direct, withPath(hosts.geolocation, QLatin1Char('/') + ip, {{"fields", kFieldsByAddress}}),
        m_limits.geolocation);
    const std::optional<Json> data = co_await request;
    if (!*alive) co_return std::nullopt;
    if (data && isSuccess(*data)) {
      try {
        point = pointFromData(ip, *data);
      } catch (...) {
        point.reset();
      }
    }
  }
  m_inFlight.erase(key);
  remember(key, point);
  co_return point;
}

QCoro::Task<std::optional<QHostAddress>> OutletGeoService::resolveDomain(QString name, OutletGeoHosts hosts) {
  const std::shared_ptr<bool> alive = m_alive;
  if (!hosts.dnsOverHttps.isEmpty()) {
    for (const char* type : {"A", "AAAA"}) {
      if (!m_direct) co_return std::nullopt;
      QCoro::Task<std::optional<Json>> request = fetchJson(
          *m_direct,
          withPath(hosts.dnsOverHttps, QStringLiteral("/resolve"), {{"name", name}, {"type", type}}),
          m_limits.dns);
      const std::optional<Json> data = co_await request;
      if (!*alive) co_return std::nullopt;
      if (!data || !data->is_object()) continue;
      auto status = data->find("Status");
      auto answer = data->find("Answer");
      if (status == data->end() || !status->is_number() || status->get<double>() != 0) continue;
      if (answer == data->end() || !answer->is_array()) continue;
      for (const Json& record : *answer) {
        if (!record.is_object()) continue;
        auto value = record.find("data");
        if (value == record.end() || !value->is_string()) continue;
        if (auto address = publicAddress(fromUtf8(value->get_ref<const std::string&>()))) co_return address;
      }
    }
  }
  std::optional<QList<QHostAddress>> found;
  try {
    QCoro::Task<std::optional<QList<QHostAddress>>> waiting =
        withTimeout(m_resolver(name), m_limits.dns, m_clock);
    found = co_await waiting;
  } catch (...) {
    found.reset();
  }
  if (!*alive || !found) co_return std::nullopt;
  for (const QHostAddress& address : *found) {
    if (address.scopeId().isEmpty() && isPublic(address)) co_return address;
  }
  co_return std::nullopt;
}

QCoro::Task<OutletGeoService::Point> OutletGeoService::resolveSource(std::optional<int> port, bool captured) {
  const QString sourceKey = QLatin1String(captured ? "true" : "false") + QLatin1Char(':') +
                            (port ? QString::number(*port) : QStringLiteral("null"));
  if (sourceKey != m_sourceKey) {
    m_sourceKey = sourceKey;
    ++m_sourceGeneration;
    m_cache.erase(kSourceKey);
    m_inFlight.erase(kSourceKey);
  }
  // Captured traffic without the direct listener would leave through the
  // proxy and report the exit, not the source.
  if (captured && !port) co_return std::nullopt;
  if (port && (*port < 1 || *port > 65535)) co_return std::nullopt;
  const OutletGeoHosts hosts = m_hosts ? m_hosts() : OutletGeoHosts{};
  if (hosts.geolocation.isEmpty() || !m_direct) co_return std::nullopt;
  if (std::optional<Point> cached = fresh(kSourceKey)) co_return *cached;
  SharedResult<Point> shared;
  if (auto it = m_inFlight.find(kSourceKey); it != m_inFlight.end()) {
    shared = it->second;
  } else {
    shared = SharedResult<Point>::run(lookupSource(port, hosts));
    if (!shared.isDone()) m_inFlight[kSourceKey] = shared;
  }
  Point point = co_await shared;
  co_return point;
}

QCoro::Task<OutletGeoService::Point> OutletGeoService::lookupSource(std::optional<int> port,
                                                                    OutletGeoHosts hosts) {
  const std::shared_ptr<bool> alive = m_alive;
  const std::uint64_t generation = m_sourceGeneration;
  std::unique_ptr<QNetworkAccessManager> proxied;
  if (port) proxied = makeLoopbackProxyClient(static_cast<quint16>(*port), m_sourcePassword);
  QNetworkAccessManager* client = proxied ? proxied.get() : m_direct.get();
  QCoro::Task<std::optional<Json>> request =
      fetchJson(*client, withPath(hosts.geolocation, QStringLiteral("/"), {{"fields", kFieldsOfCaller}}),
                m_limits.geolocation);
  const std::optional<Json> data = co_await request;
  proxied.reset();
  if (!*alive || generation != m_sourceGeneration) co_return std::nullopt;
  Point point;
  if (data && isSuccess(*data)) {
    try {
      auto ip = data->find("ip");
      if (ip != data->end() && ip->is_string()) {
        if (auto address = publicAddress(fromUtf8(ip->get_ref<const std::string&>()))) {
          point = pointFromData(address->toString(), *data);
        }
      }
    } catch (...) {
      point.reset();
    }
  }
  m_inFlight.erase(kSourceKey);
  remember(kSourceKey, point);
  co_return point;
}

QCoro::Task<OutletGeoService::Point> OutletGeoService::resolveEgress(int port) {
  if (port < 1 || port > 65535) co_return std::nullopt;
  const OutletGeoHosts hosts = m_hosts ? m_hosts() : OutletGeoHosts{};
  if (hosts.geolocation.isEmpty() || !m_direct) co_return std::nullopt;
  QCoro::Task<Point> sampling = egress(port, hosts);
  Point point = co_await sampling;
  co_return point;
}

QCoro::Task<OutletGeoService::Point> OutletGeoService::egress(int port, OutletGeoHosts hosts) {
  const std::shared_ptr<bool> alive = m_alive;
  // A fresh client per call: new connections, so a load-balancing outlet can
  // show each of its exits. It is closed whatever the outcome.
  std::unique_ptr<QNetworkAccessManager> client =
      makeLoopbackProxyClient(static_cast<quint16>(port), m_sourcePassword);
  std::optional<QHostAddress> exit;
  if (!hosts.trace.isEmpty()) {
    QCoro::Task<std::optional<Fetched>> request = fetchGet(
        *client,
        withPath(hosts.trace, QStringLiteral("/cdn-cgi/trace"), {{"zelk_map", cacheBustValue(m_clock)}}),
        {{"cache-control", "no-store"}}, {.whole = m_limits.exitWhole, .stage = m_limits.traceStage},
        m_clock);
    const std::optional<Fetched> trace = co_await request;
    if (!*alive) co_return std::nullopt;
    if (trace && trace->status >= 200 && trace->status < 300) {
      static const QRegularExpression line(QStringLiteral("^ip=(.+)$"));
      for (const QString& text : QString::fromUtf8(trace->body).split(QLatin1Char('\n'))) {
        QString cut = text;
        if (cut.endsWith(QLatin1Char('\r'))) cut.chop(1);
        const QRegularExpressionMatch match = line.match(cut);
        if (!match.hasMatch()) continue;
        exit = publicAddress(match.captured(1));
        break;
      }
    }
  }
  if (!exit) {
    if (hosts.ipEcho.isEmpty()) co_return std::nullopt;
    QCoro::Task<std::optional<Json>> request = fetchJson(
        *client, withPath(hosts.ipEcho, QStringLiteral("/"), {{"format", "json"}}), m_limits.exitWhole);
    const std::optional<Json> echo = co_await request;
    if (!*alive) co_return std::nullopt;
    if (!echo || !echo->is_object()) co_return std::nullopt;
    auto ip = echo->find("ip");
    if (ip == echo->end() || !ip->is_string()) co_return std::nullopt;
    exit = publicAddress(fromUtf8(ip->get_ref<const std::string&>()));
    if (!exit) co_return std::nullopt;
  }
  const QString ip = exit->toString();
  auto cached = m_cache.find(ip);
  if (cached != m_cache.end() && cached->second.point && cached->second.expires > m_clock.now()) {
    // A copy: a returned lvalue may be moved from, and this one stays cached.
    Point hit = cached->second.point;
    co_return hit;
  }
  QCoro::Task<std::optional<Json>> request =
      fetchJson(*client, withPath(hosts.geolocation, QLatin1Char('/') + ip, {{"fields", kFieldsByAddress}}),
                m_limits.exitWhole);
  const std::optional<Json> data = co_await request;
  if (!*alive) co_return std::nullopt;
  if (!data || !isSuccess(*data)) co_return std::nullopt;
  Point point;
  try {
    point = pointFromData(ip, *data);
  } catch (...) {
    co_return std::nullopt;
  }
  remember(ip, point);
  co_return point;
}

std::vector<OutletGeoPoint> OutletGeoService::recordEgress(const QString& key, const OutletGeoPoint& point) {
  Exits& exits = m_exits[key];
  if (!exits.points.contains(point.ip)) exits.order.push_back(point.ip);
  exits.points[point.ip] = point;
  m_latestExit[key] = point.ip;
  return observedEgresses(key);
}

std::vector<OutletGeoPoint> OutletGeoService::observedEgresses(const std::optional<QString>& key) const {
  std::vector<OutletGeoPoint> out;
  if (!key) return out;
  auto it = m_exits.find(*key);
  if (it == m_exits.end()) return out;
  for (const QString& ip : it->second.order) out.push_back(it->second.points.at(ip));
  return out;
}

std::optional<QString> OutletGeoService::latestEgressIp(const std::optional<QString>& key) const {
  if (!key) return std::nullopt;
  auto it = m_latestExit.find(*key);
  if (it == m_latestExit.end()) return std::nullopt;
  return it->second;
}

}  // namespace zelk
