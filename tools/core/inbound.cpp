#include "tools/core/inbound.h"

#include <QTimer>
#include <QUrl>
#include <cstring>

#include "tools/core/core_runtime.h"
#include "tools/core/http_head.h"
#include "tools/core/log.h"
#include "tools/core/process_finder.h"

namespace zelk::standin {

namespace {

constexpr qsizetype kMaxHead = 64 * 1024;
constexpr int kHandshakeTimeoutMs = 30000;
constexpr int kDropHoldMs = 30000;

QByteArray httpError(int status, const char* reason) {
  return QByteArray("HTTP/1.1 ") + QByteArray::number(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// One accepted client from its first byte until the relay takes over.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket::Ptr client, std::shared_ptr<const InboundSettings> settings, CoreRuntime& runtime)
      : m_client(std::move(client)), m_settings(std::move(settings)), m_runtime(runtime) {}

  void begin() {
    m_timer.setSingleShot(true);
    std::weak_ptr<Session> weak = shared_from_this();
    QObject::connect(&m_timer, &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) self->abandon();
    });
    m_timer.start(kHandshakeTimeoutMs);
    auto self = shared_from_this();
    m_client->setInputCap(kMaxHead + 1);
    m_client->startReading([self] { self->onInput(); });
  }

 private:
  enum class State { First, SocksMethods, SocksAuth, SocksRequest, Http, Dialing, Done };

  void abandon() {
    m_state = State::Done;
    m_timer.stop();
    m_client->close();  // drops the read callback and with it this session
  }

  void replyAndClose(const QByteArray& bytes) {
    m_state = State::Done;
    m_timer.stop();
    m_client->clearHandlers();
    m_client->write(bytes);
    m_client->closeAfterWrite();
  }

  void onInput() {
    if (m_state == State::Dialing) return;  // buffered for the relay
    if (m_state == State::Done) return;
    QByteArray& in = m_client->input();
    if (m_state == State::First) {
      if (in.isEmpty()) {
        if (m_client->atEnd() || m_client->error()) abandon();
        return;
      }
      const auto first = static_cast<uint8_t>(in[0]);
      if (first == 0x05 && m_settings->acceptSocks) {
        m_state = State::SocksMethods;
      } else if (first != 0x05 && first != 0x04 && m_settings->acceptHttp) {
        m_state = State::Http;
      } else {
        abandon();
        return;
      }
    }
    if (m_state == State::Http) return onHttp();
    onSocks();
  }

  // ---- SOCKS5 ----
  void onSocks() {
    QByteArray& in = m_client->input();
    while (true) {
      if (m_state == State::SocksMethods) {
        if (in.size() < 2) break;
        const int n = static_cast<uint8_t>(in[1]);
        if (n == 0) return abandon();
        if (in.size() < 2 + n) break;
        bool noAuth = false;
        bool userPass = false;
        for (int i = 0; i < n; ++i) {
          const auto m = static_cast<uint8_t>(in[2 + i]);
          noAuth = noAuth || m == 0x00;
          userPass = userPass || m == 0x02;
        }
        in.remove(0, 2 + n);
        if (!m_settings->users.empty()) {
          if (!userPass) return replyAndClose(QByteArray("\x05\xff", 2));
          m_client->write(QByteArray("\x05\x02", 2));
          m_state = State::SocksAuth;
        } else {
          if (!noAuth) return replyAndClose(QByteArray("\x05\xff", 2));
          m_client->write(QByteArray("\x05\x00", 2));
          m_state = State::SocksRequest;
        }
        continue;
      }
      if (m_state == State::SocksAuth) {
        if (in.size() < 2) break;
        if (static_cast<uint8_t>(in[0]) != 0x01) return abandon();
        const int ulen = static_cast<uint8_t>(in[1]);
        if (in.size() < 2 + ulen + 1) break;
        const int plen = static_cast<uint8_t>(in[2 + ulen]);
        if (in.size() < 3 + ulen + plen) break;
        const std::string user(in.constData() + 2, ulen);
        const std::string pass(in.constData() + 3 + ulen, plen);
        in.remove(0, 3 + ulen + plen);
        if (!authorized(user, pass)) {
          logWarning("[Socks5] " + m_client->peerAddress() + " authentication failed");
          return replyAndClose(QByteArray("\x01\x01", 2));
        }
        m_client->write(QByteArray("\x01\x00", 2));
        m_state = State::SocksRequest;
        continue;
      }
      if (m_state == State::SocksRequest) {
        if (in.size() < 5) break;
        if (static_cast<uint8_t>(in[0]) != 0x05) return abandon();
        const auto cmd = static_cast<uint8_t>(in[1]);
        const auto atyp = static_cast<uint8_t>(in[3]);
        qsizetype need = 0;
        if (atyp == 0x01)
          need = 4 + 4 + 2;
        else if (atyp == 0x04)
          need = 4 + 16 + 2;
        else if (atyp == 0x03)
          need = 4 + 1 + static_cast<uint8_t>(in[4]) + 2;
        else
          return replyAndClose(socksReply(0x08));
        if (in.size() < need) break;
        Metadata md;
        md.type = "Socks5";
        if (atyp == 0x01) {
          IpAddress ip;
          std::memcpy(ip.bytes.data() + 12, in.constData() + 4, 4);
          ip.bytes[10] = ip.bytes[11] = 0xff;
          md.dstIp = ip;
        } else if (atyp == 0x04) {
          IpAddress ip;
          ip.v6 = true;
          std::memcpy(ip.bytes.data(), in.constData() + 4, 16);
          md.dstIp = IpAddress::parse(ip.toString());  // folds IPv4-mapped literals
        } else {
          const std::string host(in.constData() + 5, static_cast<uint8_t>(in[4]));
          if (auto ip = IpAddress::parse(host)) {
            md.dstIp = ip;
          } else {
            md.host = host;
          }
        }
        md.dstPort = static_cast<uint16_t>((static_cast<uint8_t>(in[need - 2]) << 8) |
                                           static_cast<uint8_t>(in[need - 1]));
        in.remove(0, need);
        // UDP ASSOCIATE and BIND are not offered by this core.
        if (cmd != 0x01) return replyAndClose(socksReply(0x07));
        if (md.host.empty() && !md.dstIp) return replyAndClose(socksReply(0x08));
        return dial(std::move(md));
      }
      break;
    }
    if (m_client->atEnd() || m_client->error()) abandon();
  }

  static QByteArray socksReply(uint8_t rep) {
    QByteArray r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(rep);
    return r;
  }

  bool authorized(const std::string& user, const std::string& pass) const {
    for (const auto& c : m_settings->users) {
      if (c.username == user && c.password == pass) return true;
    }
    return false;
  }

  // ---- HTTP ----
  void onHttp() {
    HttpHead head;
    const auto st = HttpHead::parseRequest(m_client->input(), kMaxHead, head);
    if (st == HttpHead::State::Incomplete) {
      if (m_client->atEnd() || m_client->error()) abandon();
      return;
    }
    if (st == HttpHead::State::TooLarge)
      return replyAndClose(httpError(431, "Request Header Fields Too Large"));
    if (st == HttpHead::State::Malformed) return replyAndClose(httpError(400, "Bad Request"));

    if (!m_settings->users.empty() && !httpAuthorized(head)) {
      return replyAndClose(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"mihomo\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    }
    Metadata md;
    if (equalsIgnoreCase(head.method, "CONNECT")) {
      const auto hp = splitHostPort(head.target);
      if (!hp || hp->first.empty() || hp->second == 0) return replyAndClose(httpError(400, "Bad Request"));
      md.type = "HTTPS";
      setDestination(md, hp->first, hp->second);
      m_client->input().remove(0, head.length);
      m_connect = true;
      return dial(std::move(md));
    }
    const QUrl url(QString::fromStdString(head.target), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("http") || url.host().isEmpty())
      return replyAndClose(httpError(400, "Bad Request"));
    md.type = "HTTP";
    setDestination(md, url.host().toStdString(), static_cast<uint16_t>(url.port(80)));
    // Forward in origin form; one request per upstream connection.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty()) path = QStringLiteral("/");
    if (url.hasQuery()) path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    std::string out = head.method + " " + path.toStdString() + " " + head.version + "\r\n";
    bool hasHost = false;
    for (const auto& [k, v] : head.headers) {
      if (equalsIgnoreCase(k, "Proxy-Connection") || equalsIgnoreCase(k, "Proxy-Authorization") ||
          equalsIgnoreCase(k, "Connection") || equalsIgnoreCase(k, "Keep-Alive"))
        continue;
      if (equalsIgnoreCase(k, "Host")) hasHost = true;
      out += k + ": " + v + "\r\n";
    }
    if (!hasHost) out += "Host: " + url.authority(QUrl::FullyEncoded).toStdString() + "\r\n";
    out += "Connection: close\r\n\r\n";
    m_client->input().remove(0, head.length);
    m_client->input().prepend(QByteArray::fromStdString(out));
    dial(std::move(md));
  }

  bool httpAuthorized(const HttpHead& head) const {
    const std::string value = head.header("Proxy-Authorization");
    const auto space = value.find(' ');
    if (space == std::string::npos || !equalsIgnoreCase(value.substr(0, space), "Basic")) return false;
    const QByteArray decoded =
        QByteArray::fromBase64(QByteArray::fromStdString(value.substr(space + 1)).trimmed());
    const qsizetype colon = decoded.indexOf(':');
    if (colon < 0) return false;
    return authorized(decoded.left(colon).toStdString(), decoded.mid(colon + 1).toStdString());
  }

  static void setDestination(Metadata& md, const std::string& host, uint16_t port) {
    if (auto ip = IpAddress::parse(host)) {
      md.dstIp = ip;
    } else {
      md.host = host;
    }
    md.dstPort = port;
  }

  // ---- upstream ----
  void dial(Metadata md) {
    m_state = State::Dialing;
    m_timer.stop();
    md.srcIp = m_client->peerIp();
    md.srcPort = m_client->peerPort();
    md.inbound = m_settings->name;
    if (const auto owner = findSocketOwner(md.network, md.srcIp, md.srcPort)) {
      md.process = owner->name;
      md.processPath = owner->path;
    }
    auto self = shared_from_this();
    m_runtime.connect(
        std::move(md), m_settings->fixedProxy,
        [self](Dialer::Result r, RouteInfo route, Metadata md) { self->onDialed(std::move(r), route, md); });
  }

  void onDialed(Dialer::Result r, const RouteInfo& route, const Metadata& md) {
    if (!m_client->isOpen()) return;
    const bool socks = md.type == "Socks5";
    if (r.drop) {
      // REJECT-DROP: answer nothing and let the client give up on its own.
      m_state = State::Done;
      m_client->clearHandlers();
      auto client = m_client;
      QTimer::singleShot(kDropHoldMs, [client] { client->close(); });
      return;
    }
    if (!r.socket) {
      logWarning("[TCP] dial " + route.outbound + " (match " + route.rule +
                 (route.rulePayload.empty() ? "" : "/" + route.rulePayload) + ") " + m_client->peerAddress() +
                 " --> " + joinHostPort(md.destination(), md.dstPort) + " error: " + r.error);
      if (socks) return replyAndClose(socksReply(r.rejected ? 0x02 : r.timedOut ? 0x06 : 0x05));
      return replyAndClose(r.rejected   ? httpError(403, "Forbidden")
                           : r.timedOut ? httpError(504, "Gateway Timeout")
                                        : httpError(502, "Bad Gateway"));
    }
    if (socks) {
      m_client->write(socksReply(0x00));
    } else if (m_connect) {
      m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    }
    m_state = State::Done;
    m_runtime.startRelay(m_client, r, md, route);
  }

  Socket::Ptr m_client;
  std::shared_ptr<const InboundSettings> m_settings;
  CoreRuntime& m_runtime;
  QTimer m_timer;
  State m_state = State::First;
  bool m_connect = false;
};

}  // namespace

Listener::Listener(SocketFd fd, std::string address, InboundSettings settings, CoreRuntime& runtime)
    : m_address(std::move(address)),
      m_settings(std::make_shared<InboundSettings>(std::move(settings))),
      m_runtime(runtime),
      m_acceptor(fd, [this](SocketFd client) {
        auto session = std::make_shared<Session>(Socket::adopt(client), m_settings, m_runtime);
        session->begin();
      }) {}

}  // namespace zelk::standin
