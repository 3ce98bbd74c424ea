#include "tools/share/share_resolver.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <random>

#include "tools/core/socket.h"

namespace zelk::share {

namespace {

constexpr int kDohLimitMs = 5000;
constexpr qsizetype kDohReplyCap = 64 * 1024;
constexpr size_t kDohCacheCap = 4096;

uint16_t dnsU16(const QByteArray& in, qsizetype at) {
  return uint16_t(uint8_t(in[at]) << 8 | uint8_t(in[at + 1]));
}

// Skips a possibly compressed name; -1 when it runs off the end.
qsizetype dnsSkipName(const QByteArray& in, qsizetype at) {
  while (at < in.size()) {
    const uint8_t length = uint8_t(in[at]);
    if (length == 0) return at + 1;
    if ((length & 0xc0) == 0xc0) return at + 2 <= in.size() ? at + 2 : -1;
    at += 1 + length;
  }
  return -1;
}

std::string dohLower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

QByteArray buildDnsQuery(const std::string& name, uint16_t type, uint16_t id) {
  QByteArray out;
  out.append(char(id >> 8)).append(char(id & 0xff));
  out.append(char(0x01)).append(char(0x00));  // recursion desired
  out.append(char(0)).append(char(1));
  out.append(QByteArray(6, '\0'));
  size_t at = 0;
  while (at < name.size()) {
    const size_t dot = std::min(name.find('.', at), name.size());
    const size_t length = std::min<size_t>(dot - at, 63);
    out.append(char(length));
    out.append(name.data() + at, qsizetype(length));
    at = dot + 1;
  }
  out.append(char(0));
  out.append(char(type >> 8)).append(char(type & 0xff));
  out.append(char(0)).append(char(1));
  return out;
}

std::optional<std::pair<standin::IpAddress, uint32_t>> readDnsAnswer(const QByteArray& reply, uint16_t type) {
  if (reply.size() < 12) return std::nullopt;
  if ((uint8_t(reply[3]) & 0x0f) != 0) return std::nullopt;  // an error code
  const int questions = dnsU16(reply, 4);
  const int answers = dnsU16(reply, 6);
  qsizetype at = 12;
  for (int i = 0; i < questions; ++i) {
    at = dnsSkipName(reply, at);
    if (at < 0 || at + 4 > reply.size()) return std::nullopt;
    at += 4;
  }
  for (int i = 0; i < answers; ++i) {
    at = dnsSkipName(reply, at);
    if (at < 0 || at + 10 > reply.size()) return std::nullopt;
    const uint16_t recordType = dnsU16(reply, at);
    const uint32_t ttl = uint32_t(dnsU16(reply, at + 4)) << 16 | dnsU16(reply, at + 6);
    const uint16_t length = dnsU16(reply, at + 8);
    at += 10;
    if (at + length > reply.size()) return std::nullopt;
    if (recordType == type && ((type == 1 && length == 4) || (type == 28 && length == 16))) {
      standin::IpAddress ip;
      if (type == 1) {
        ip.bytes[10] = ip.bytes[11] = 0xff;
        std::memcpy(ip.bytes.data() + 12, reply.constData() + at, 4);
      } else {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), reply.constData() + at, 16);
        if (auto folded = standin::IpAddress::parse(ip.toString())) ip = *folded;
      }
      return std::make_pair(ip, ttl);
    }
    at += length;
  }
  return std::nullopt;
}

DohResolver::DohResolver(std::vector<std::string> servers, std::string interfaceName, Family family,
                         QByteArray extraCaPem)
    : m_interface(std::move(interfaceName)), m_family(family), m_extraCa(std::move(extraCaPem)) {
  for (const std::string& url : servers) {
    if (url.rfind("https://", 0) != 0) continue;
    const std::string rest = url.substr(8);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    Server server;
    server.path = slash == std::string::npos ? "/dns-query" : rest.substr(slash);
    auto split = standin::splitHostPort(authority);
    server.host = split ? split->first : authority;
    if (split) server.port = split->second;
    const auto ip = standin::IpAddress::parse(server.host);
    if (!ip) continue;
    server.ip = *ip;
    m_servers.push_back(std::move(server));
  }
}

void DohResolver::resolve(const std::string& rawName, Resolved done) {
  const std::string name = dohLower(rawName);
  if (name.empty() || name.size() > 253) {
    done(std::nullopt, "lookup " + rawName + ": bad name");
    return;
  }
  const auto cached = m_cache.find(name);
  if (cached != m_cache.end()) {
    if (cached->second.expires > std::chrono::steady_clock::now()) {
      done(cached->second.ip, {});
      return;
    }
    m_cache.erase(cached);
  }
  std::vector<uint16_t> types;
  if (m_family != Family::V6) types.push_back(1);
  if (m_family != Family::V4) types.push_back(28);
  lookup(name, std::move(types), std::move(done));
}

void DohResolver::lookup(const std::string& name, std::vector<uint16_t> types, Resolved done) {
  if (types.empty()) {
    done(std::nullopt, "lookup " + name + ": no such host");
    return;
  }
  const uint16_t type = types.front();
  types.erase(types.begin());
  static std::mt19937 ids{std::random_device{}()};
  exchange(0, buildDnsQuery(name, type, uint16_t(ids())), [this, name, type, types, done](QByteArray reply) {
    const auto found = readDnsAnswer(reply, type);
    if (!found) {
      lookup(name, types, done);
      return;
    }
    if (m_cache.size() >= kDohCacheCap) m_cache.clear();
    const uint32_t ttl = std::clamp<uint32_t>(found->second, 1, 600);
    m_cache[name] = {found->first, std::chrono::steady_clock::now() + std::chrono::seconds(ttl)};
    done(found->first, {});
  });
}

void DohResolver::answer(const QByteArray& query, Answered done) { exchange(0, query, std::move(done)); }

void DohResolver::exchange(size_t index, QByteArray query, Answered done) {
  if (index >= m_servers.size()) {
    done({});
    return;
  }
  const Server server = m_servers[index];
  auto next = [this, index, query, done](QByteArray reply) {
    if (reply.isEmpty())
      exchange(index + 1, query, done);
    else
      done(reply);
  };
  standin::Socket::connectTo(
      server.ip, server.port, kDohLimitMs,
      [server, query, next, extraCa = m_extraCa](standin::Socket::Ptr socket, std::string) {
        if (!socket) {
          next({});
          return;
        }
        auto* tls = new QSslSocket;
        tls->setSocketDescriptor(socket->release());
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        if (!extraCa.isEmpty()) {
          QList<QSslCertificate> roots = config.caCertificates();
          roots += QSslCertificate::fromData(extraCa, QSsl::Pem);
          config.setCaCertificates(roots);
        }
        tls->setSslConfiguration(config);
        tls->setPeerVerifyName(QString::fromStdString(server.host));
        auto received = std::make_shared<QByteArray>();
        auto finished = std::make_shared<bool>(false);
        auto finish = [tls, received, finished, next](bool complete) {
          if (*finished) return;
          *finished = true;
          QByteArray body;
          const qsizetype end = received->indexOf("\r\n\r\n");
          if (complete && end > 0 && received->startsWith("HTTP/1.1 200")) body = received->mid(end + 4);
          tls->disconnect();
          tls->abort();
          tls->deleteLater();
          next(body);
        };
        QObject::connect(tls, &QSslSocket::encrypted, tls, [tls, server, query] {
          tls->write("POST " + QByteArray::fromStdString(server.path) +
                     " HTTP/1.1\r\nHost: " + QByteArray::fromStdString(server.host) +
                     "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                     "Content-Length: " +
                     QByteArray::number(query.size()) + "\r\nConnection: close\r\n\r\n" + query);
        });
        QObject::connect(tls, &QSslSocket::readyRead, tls, [tls, received, finish] {
          *received += tls->readAll();
          if (received->size() > kDohReplyCap) finish(false);
        });
        QObject::connect(tls, &QSslSocket::disconnected, tls, [finish] { finish(true); });
        QObject::connect(tls, &QSslSocket::errorOccurred, tls,
                         [tls, finish](QAbstractSocket::SocketError error) {
                           // The server closing after its answer is the normal end.
                           finish(error == QAbstractSocket::RemoteHostClosedError && tls->isEncrypted());
                         });
        QTimer::singleShot(kDohLimitMs, tls, [finish] { finish(false); });
        tls->startClientEncryption();
      },
      m_interface);
}

}  // namespace zelk::share
