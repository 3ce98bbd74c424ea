#include "tools/core/dialer.h"

#include <QTimer>

#include "tools/core/http_head.h"
#include "tools/core/log.h"

namespace zelk::standin {

namespace {

constexpr int kMaxDialerDepth = 8;

// One handshake in flight: the socket, a deadline and a single completion.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Socket::Ptr socket;
  std::function<void(std::string)> done;
  QTimer timer;
  int state = 0;

  void finish(const std::string& error) {
    if (!done) return;
    auto cb = std::move(done);
    done = nullptr;
    timer.stop();
    if (socket) socket->clearHandlers();
    if (!error.empty() && socket) socket->close();
    cb(error);
  }

  void arm(int timeoutMs, const std::string& what) {
    timer.setSingleShot(true);
    std::weak_ptr<Exchange> weak = shared_from_this();
    QObject::connect(&timer, &QTimer::timeout, [weak, what] {
      if (auto self = weak.lock()) self->finish(what + ": i/o timeout");
    });
    timer.start(timeoutMs);
  }
};

QByteArray socksAddress(const std::string& host, uint16_t port) {
  QByteArray out;
  if (auto ip = IpAddress::parse(host)) {
    if (ip->v6) {
      out.append(char(0x04));
      out.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
    } else {
      out.append(char(0x01));
      out.append(reinterpret_cast<const char*>(ip->bytes.data() + 12), 4);
    }
  } else {
    out.append(char(0x03));
    out.append(char(host.size()));
    out.append(host.data(), static_cast<qsizetype>(host.size()));
  }
  out.append(char(port >> 8));
  out.append(char(port & 0xff));
  return out;
}

}  // namespace

void socks5Handshake(Socket::Ptr socket, const std::string& host, uint16_t port, const std::string& username,
                     const std::string& password, int timeoutMs,
                     std::function<void(std::string error)> done) {
  if (host.size() > 255 || username.size() > 255 || password.size() > 255) {
    socket->close();
    done("socks5: host or credentials too long");
    return;
  }
  auto ex = std::make_shared<Exchange>();
  ex->socket = socket;
  ex->done = std::move(done);
  ex->arm(timeoutMs, "socks5 handshake");
  const bool withAuth = !username.empty() || !password.empty();
  std::weak_ptr<Exchange> weak = ex;
  auto keep = ex;  // held by the read callback until the exchange ends
  socket->startReading([weak, keep, host, port, username, password, withAuth]() mutable {
    auto ex = weak.lock();
    if (!ex || !ex->done) {
      keep.reset();
      return;
    }
    QByteArray& in = ex->socket->input();
    for (;;) {
      if (ex->state == 0) {  // method choice
        if (in.size() < 2) break;
        const auto ver = static_cast<uint8_t>(in[0]);
        const auto method = static_cast<uint8_t>(in[1]);
        in.remove(0, 2);
        if (ver != 5) return ex->finish("socks5: bad version in method reply");
        if (method == 0x02 && withAuth) {
          QByteArray auth;
          auth.append(char(1));
          auth.append(char(username.size()));
          auth.append(username.data(), static_cast<qsizetype>(username.size()));
          auth.append(char(password.size()));
          auth.append(password.data(), static_cast<qsizetype>(password.size()));
          ex->socket->write(auth);
          ex->state = 1;
          continue;
        }
        if (method != 0x00) return ex->finish("socks5: no acceptable authentication method");
        ex->state = 2;
        continue;
      }
      if (ex->state == 1) {  // auth status
        if (in.size() < 2) break;
        const auto status = static_cast<uint8_t>(in[1]);
        in.remove(0, 2);
        if (status != 0) return ex->finish("socks5: authentication failed");
        ex->state = 2;
        continue;
      }
      if (ex->state == 2) {  // authenticated: ask for the tunnel
        QByteArray req("\x05\x01\x00", 3);
        req.append(socksAddress(host, port));
        ex->socket->write(req);
        ex->state = 3;
        continue;
      }
      if (ex->state == 3) {  // connect reply
        if (in.size() < 5) break;
        const auto rep = static_cast<uint8_t>(in[1]);
        const auto atyp = static_cast<uint8_t>(in[3]);
        qsizetype need = 0;
        if (atyp == 1)
          need = 4 + 4 + 2;
        else if (atyp == 4)
          need = 4 + 16 + 2;
        else if (atyp == 3)
          need = 4 + 1 + static_cast<uint8_t>(in[4]) + 2;
        else
          return ex->finish("socks5: bad address type in reply");
        if (rep != 0)
          return ex->finish("socks5: upstream refused the connection (reply " + std::to_string(rep) + ")");
        if (in.size() < need) break;
        in.remove(0, need);
        return ex->finish({});
      }
      break;
    }
    if (ex->socket->atEnd() || ex->socket->error()) ex->finish("socks5: upstream closed the connection");
  });
  QByteArray hello = withAuth ? QByteArray("\x05\x02\x00\x02", 4) : QByteArray("\x05\x01\x00", 3);
  socket->write(hello);
}

void httpConnectHandshake(Socket::Ptr socket, const std::string& host, uint16_t port,
                          const std::string& username, const std::string& password, int timeoutMs,
                          std::function<void(std::string error)> done) {
  auto ex = std::make_shared<Exchange>();
  ex->socket = socket;
  ex->done = std::move(done);
  ex->arm(timeoutMs, "http connect");
  const std::string authority = joinHostPort(host, port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!username.empty() || !password.empty()) {
    req += "Proxy-Authorization: Basic " +
           QByteArray::fromStdString(username + ":" + password).toBase64().toStdString() + "\r\n";
  }
  req += "\r\n";
  std::weak_ptr<Exchange> weak = ex;
  auto keep = ex;
  socket->startReading([weak, keep]() mutable {
    auto ex = weak.lock();
    if (!ex || !ex->done) {
      keep.reset();
      return;
    }
    HttpHead head;
    const auto st = HttpHead::parseResponse(ex->socket->input(), 16 * 1024, head);
    if (st == HttpHead::State::Complete) {
      ex->socket->input().remove(0, head.length);
      if (head.status / 100 != 2)
        return ex->finish("http proxy answered " + std::to_string(head.status) + " " + head.reason);
      return ex->finish({});
    }
    if (st != HttpHead::State::Incomplete) return ex->finish("http proxy: malformed answer");
    if (ex->socket->atEnd() || ex->socket->error()) ex->finish("http proxy closed the connection");
  });
  socket->write(QByteArray::fromStdString(req));
}

void Dialer::dial(const std::string& outbound, const std::string& host, uint16_t port, int timeoutMs,
                  Done done) const {
  dial(outbound, DialTarget{host, port}, timeoutMs, std::move(done));
}

void Dialer::dial(const std::string& outbound, const DialTarget& target, int timeoutMs, Done done) const {
  if (!m_outbounds.exists(outbound)) {
    Result r;
    r.error = "proxy " + outbound + " not found";
    done(r);
    return;
  }
  auto chain = m_outbounds.resolveChain(outbound, target.host);
  dialLeaf(chain.front(), target, timeoutMs, 0, [chain, done](Result r) {
    r.chain = chain;
    done(std::move(r));
  });
}

void Dialer::dialThrough(const std::string& outbound, const DialTarget& target, int timeoutMs, int depth,
                         Done done) const {
  if (!m_outbounds.exists(outbound)) {
    Result r;
    r.error = "dialer-proxy " + outbound + " not found";
    done(r);
    return;
  }
  auto chain = m_outbounds.resolveChain(outbound, target.host);
  dialLeaf(chain.front(), target, timeoutMs, depth, std::move(done));
}

void Dialer::dialDirect(const DialTarget& target, int timeoutMs, Done done) const {
  const auto connect = [port = target.port, timeoutMs, done](const IpAddress& ip) {
    Socket::connectTo(ip, port, timeoutMs, [done](Socket::Ptr s, std::string err) {
      Result r;
      r.socket = s;
      r.error = err;
      r.timedOut = err.find("timeout") != std::string::npos;
      done(r);
    });
  };
  const auto fail = [host = target.host, port = target.port, done](const std::string& error) {
    Result r;
    r.error = "dial tcp " + joinHostPort(host, port) + ": " + error;
    done(r);
  };
  if (target.address) {
    connect(*target.address);
    return;
  }
  // The rules' lookup failed: another one might answer with an address they
  // never judged.
  if (target.lookedUp) {
    fail("lookup " + target.host + ": no such host");
    return;
  }
  m_resolver.resolve(target.host, [connect, fail](std::optional<IpAddress> ip, std::string error) {
    if (!ip) {
      fail(error);
      return;
    }
    connect(*ip);
  });
}

void Dialer::dialLeaf(const std::string& leaf, const DialTarget& target, int timeoutMs, int depth,
                      Done done) const {
  Result r;
  if (leaf == "DIRECT") {
    dialDirect(target, timeoutMs, std::move(done));
    return;
  }
  if (leaf == "REJECT" || leaf == "REJECT-DROP") {
    r.rejected = leaf == "REJECT";
    r.drop = !r.rejected;
    r.error = "rejected by " + leaf;
    done(r);
    return;
  }
  const ProxyDef* p = m_outbounds.config()->proxy(leaf);
  if (!p) {
    r.error = "proxy " + leaf + " not found";
    done(r);
    return;
  }
  if (!p->canDial()) {
    r.error = "proxy type " + p->type + (p->tls ? " with tls" : "") + " is not supported by this core";
    logWarning("[TCP] dial " + leaf + " " + joinHostPort(target.host, target.port) + ": " + r.error);
    done(r);
    return;
  }
  if (depth > kMaxDialerDepth) {
    r.error = "dialer-proxy chain of " + leaf + " is too deep";
    done(r);
    return;
  }
  const ProxyDef def = *p;  // the document may be swapped by a reload while this dial runs
  auto afterConnect = [def, host = target.host, port = target.port, timeoutMs, done](Result under) {
    if (!under.socket) {
      done(std::move(under));
      return;
    }
    auto socket = under.socket;
    auto finish = [socket, done](std::string error) {
      Result r;
      if (error.empty()) {
        r.socket = socket;
      } else {
        r.error = error;
        r.timedOut = error.find("timeout") != std::string::npos;
      }
      done(r);
    };
    if (def.type == "socks5") {
      socks5Handshake(socket, host, port, def.username, def.password, timeoutMs, finish);
    } else {
      httpConnectHandshake(socket, host, port, def.username, def.password, timeoutMs, finish);
    }
  };
  if (!def.dialerProxy.empty()) {
    dialThrough(def.dialerProxy, DialTarget{def.server, def.port}, timeoutMs, depth + 1, afterConnect);
  } else {
    dialDirect(DialTarget{def.server, def.port}, timeoutMs, afterConnect);
  }
}

}  // namespace zelk::standin
