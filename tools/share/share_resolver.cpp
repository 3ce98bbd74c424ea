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

DohReply dohBad() { return {DohReply::State::Bad, {}}; }

DohReply dohWaiting(bool closed) { return closed ? dohBad() : DohReply{}; }

// The body of a chunked reply starting at `at`: chunks of hexadecimal size
// (extensions after ";" ignored), each followed by CRLF, up to the chunk of
// size 0 and the trailer's empty line.
DohReply readDohChunks(const QByteArray& in, qsizetype at, bool closed) {
  // A size line is a few digits and perhaps an extension; a long one is not a size.
  constexpr qsizetype kSizeLineCap = 256;
  QByteArray body;
  while (true) {
    const qsizetype lineEnd = in.indexOf("\r\n", at);
    if (lineEnd < 0) return in.size() - at > kSizeLineCap ? dohBad() : dohWaiting(closed);
    if (lineEnd - at > kSizeLineCap) return dohBad();
    QByteArray sizeText = in.mid(at, lineEnd - at);
    if (const qsizetype extension = sizeText.indexOf(';'); extension >= 0) sizeText.truncate(extension);
    sizeText = sizeText.trimmed();
    qsizetype size = 0;
    if (sizeText.isEmpty() || sizeText.size() > 8) return dohBad();
    for (const char c : sizeText) {
      const int digit =
          QByteArray("0123456789abcdef").indexOf(char(std::tolower(static_cast<unsigned char>(c))));
      if (digit < 0) return dohBad();
      size = size * 16 + digit;
    }
    if (body.size() + size > kDohReplyCap) return dohBad();
    at = lineEnd + 2;
    if (size == 0) {
      // Trailer fields, if any, end with an empty line.
      while (true) {
        const qsizetype end = in.indexOf("\r\n", at);
        if (end < 0) return in.size() - at > kSizeLineCap ? dohBad() : dohWaiting(closed);
        if (end == at) return {DohReply::State::Complete, body};
        at = end + 2;
      }
    }
    if (in.size() < at + size + 2) return dohWaiting(closed);
    if (in[at + size] != '\r' || in[at + size + 1] != '\n') return dohBad();
    body += in.mid(at, size);
    at += size + 2;
  }
}

}  // namespace

DohReply readDohReply(const QByteArray& received, bool closed) {
  const qsizetype headEnd = received.indexOf("\r\n\r\n");
  if (headEnd < 0) return received.size() > kDohReplyCap ? dohBad() : dohWaiting(closed);
  const QList<QByteArray> lines = received.left(headEnd).split('\n');
  const QList<QByteArray> status = lines.front().trimmed().split(' ');
  if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "200") return dohBad();
  bool chunked = false;
  std::optional<qsizetype> length;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon <= 0) return dohBad();
    const QByteArray name = lines[i].left(colon).trimmed().toLower();
    const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
    if (name == "transfer-encoding") {
      // Only chunked framing is understood; a compressed body is no DNS message.
      if (value != "chunked") return dohBad();
      chunked = true;
    } else if (name == "content-length") {
      bool ok = false;
      const qsizetype n = value.toLongLong(&ok);
      if (!ok || n < 0 || n > kDohReplyCap || (length && *length != n)) return dohBad();
      length = n;
    }
  }
  const qsizetype bodyAt = headEnd + 4;
  if (chunked) return readDohChunks(received, bodyAt, closed);
  if (length) {
    if (received.size() < bodyAt + *length) return dohWaiting(closed);
    return {DohReply::State::Complete, received.mid(bodyAt, *length)};
  }
  if (!closed) return received.size() - bodyAt > kDohReplyCap ? dohBad() : DohReply{};
  return {DohReply::State::Complete, received.mid(bodyAt)};
}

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
        auto finish = [tls, finished, next](QByteArray body) {
          if (*finished) return;
          *finished = true;
          tls->disconnect();
          tls->abort();
          tls->deleteLater();
          next(body);
        };
        // Ends the exchange as soon as the reply is whole or cannot become so.
        auto judge = [received, finish](bool closed) {
          const DohReply reply = readDohReply(*received, closed);
          if (reply.state != DohReply::State::Partial) finish(reply.body);
        };
        QObject::connect(tls, &QSslSocket::encrypted, tls, [tls, server, query] {
          tls->write("POST " + QByteArray::fromStdString(server.path) +
                     " HTTP/1.1\r\nHost: " + QByteArray::fromStdString(server.host) +
                     "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                     "Content-Length: " +
                     QByteArray::number(query.size()) + "\r\nConnection: close\r\n\r\n" + query);
        });
        QObject::connect(tls, &QSslSocket::readyRead, tls, [tls, received, judge] {
          *received += tls->readAll();
          judge(false);
        });
        QObject::connect(tls, &QSslSocket::disconnected, tls, [tls, received, judge] {
          *received += tls->readAll();
          judge(true);
        });
        QObject::connect(tls, &QSslSocket::errorOccurred, tls,
                         [tls, received, judge, finish](QAbstractSocket::SocketError error) {
                           // The server closing after its answer is the normal end.
                           if (error == QAbstractSocket::RemoteHostClosedError && tls->isEncrypted()) {
                             *received += tls->readAll();
                             judge(true);
                           } else {
                             finish({});
                           }
                         });
        QTimer::singleShot(kDohLimitMs, tls, [finish] { finish({}); });
        tls->startClientEncryption();
      },
      m_interface);
}

}  // namespace zelk::share
