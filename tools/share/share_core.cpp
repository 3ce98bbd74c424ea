#include "tools/share/share_core.h"

#include <QSocketNotifier>
#include <QTimer>

#include "tools/core/log.h"
#include "tools/core/relay.h"

namespace zelk::share {

namespace {

constexpr int kCoreDialLimitMs = 10000;
constexpr int kCoreUdpIdleMs = 60000;
constexpr int kCoreBackoffFirstMs = 500;
constexpr int kCoreBackoffMaxMs = 15000;

// A UDP flow of a tunnel stream: one connected datagram socket on the
// outbound's interface; the flow ends after a minute without traffic.
struct UdpFlow : std::enable_shared_from_this<UdpFlow> {
  MuxStream::Ptr stream;
  standin::SocketFd fd = standin::sys::kNoSocket;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> idle;

  ~UdpFlow() { end(); }
  void end() {
    notifier.reset();
    idle.reset();
    if (fd >= 0) standin::sys::closeSocket(fd);
    fd = standin::sys::kNoSocket;
    if (stream) {
      stream->onData = nullptr;
      stream->onReset = nullptr;
      stream->onFin = nullptr;
    }
  }
  void readAll() {
    char buffer[kMaxFramePayload];
    for (;;) {
      const long n = standin::sys::receive(fd, buffer, sizeof buffer);
      if (n < 0) break;
      idle->start();
      stream->sendDatagram(QByteArray(buffer, qsizetype(n)));
    }
  }
};

}  // namespace

struct ShareCore::Source {
  std::string inboundTag;
  Destination destination;
  standin::Socket::Ptr socket;  // a dokodemo client
  MuxStream::Ptr stream;        // or a stream of a tunnel

  void drop() {
    if (socket) socket->close();
    if (stream) stream->reset();
  }
};

ShareCore::ShareCore(ShareDocument document, QByteArray extraCaPem) : m_document(std::move(document)) {
  // The resolvers leave through the interface the document's DNS traffic is
  // routed to: the first freedom outbound bound to one.
  std::string interfaceName;
  for (const Outbound& o : m_document.outbounds) {
    if (o.kind == Outbound::Kind::Freedom && !o.interfaceName.empty() && !o.redirect) {
      interfaceName = o.interfaceName;
      break;
    }
  }
  m_resolver = std::make_unique<DohResolver>(m_document.resolvers, interfaceName, m_document.resolverFamily,
                                             std::move(extraCaPem));
}

ShareCore::~ShareCore() {
  *m_alive = false;
  for (auto& tunnel : m_tunnels) tunnel->close();
}

bool ShareCore::start(std::string* error) {
  for (const Inbound& inbound : m_document.inbounds) {
    const standin::ListenResult listening = standin::listenTcp(inbound.listen, inbound.port);
    if (listening.fd < 0) {
      *error = listening.error;
      return false;
    }
    m_acceptors.push_back(
        std::make_unique<standin::Acceptor>(listening.fd, [this, inbound](standin::SocketFd fd) {
          auto source = std::make_shared<Source>();
          source->inboundTag = inbound.tag;
          source->destination = inbound.target;
          source->socket = standin::Socket::adopt(fd);
          route(source);
        }));
  }
  for (const Outbound& outbound : m_document.outbounds) {
    if (outbound.kind == Outbound::Kind::Vless && !outbound.reverseTag.empty()) keepTunnel(outbound);
  }
  return true;
}

void ShareCore::route(std::shared_ptr<Source> source) {
  RouteQuery query{source->inboundTag, source->destination, hostAddress(source->destination.host)};
  if (source->destination.port == 0) {
    source->drop();
    return;
  }
  const RouteResult first = share::route(m_document, query);
  if (first.step == RouteStep::Matched) {
    const std::string tag = first.outboundTag.empty() ? m_document.outbounds.front().tag : first.outboundTag;
    dispatch(source, m_document.outbound(tag), query.ip);
    return;
  }
  // An address rule meets a name: resolve it now, and dial what was checked.
  std::weak_ptr<bool> alive = m_alive;
  m_resolver->resolve(
      source->destination.host,
      [this, alive, source, query](std::optional<standin::IpAddress> ip, std::string) mutable {
        if (alive.expired()) return;
        if (!ip) {
          source->drop();
          return;
        }
        query.ip = ip;
        const RouteResult second = share::route(m_document, query);
        const std::string tag =
            second.outboundTag.empty() ? m_document.outbounds.front().tag : second.outboundTag;
        dispatch(source, m_document.outbound(tag), ip);
      });
}

void ShareCore::dispatch(std::shared_ptr<Source> source, const Outbound* outbound,
                         std::optional<standin::IpAddress> checked) {
  if (!outbound || outbound->kind == Outbound::Kind::Blackhole) {
    source->drop();
    return;
  }
  if (outbound->kind == Outbound::Kind::Dns) {
    serveDns(source);
    return;
  }
  if (outbound->kind == Outbound::Kind::Vless && source->destination.network == Network::Udp) {
    source->drop();
    return;
  }
  std::string host = source->destination.host;
  uint16_t port = source->destination.port;
  if (outbound->kind == Outbound::Kind::Freedom && outbound->redirect) {
    host = outbound->redirect->first;
    port = outbound->redirect->second;
    checked = hostAddress(host);
  } else if (outbound->kind == Outbound::Kind::Vless) {
    host = outbound->server;
    port = outbound->serverPort;
    checked = hostAddress(host);
  }
  if (checked) {
    const bool allowed = outbound->family == Family::Any || (outbound->family == Family::V4) != checked->v6;
    if (!allowed) {
      source->drop();
      return;
    }
    dial(source, *outbound, *checked, port);
    return;
  }
  std::weak_ptr<bool> alive = m_alive;
  const Outbound chosen = *outbound;
  m_resolver->resolve(host,
                      [this, alive, source, chosen, port](std::optional<standin::IpAddress> ip, std::string) {
                        if (alive.expired()) return;
                        if (!ip) {
                          source->drop();
                          return;
                        }
                        dial(source, chosen, *ip, port);
                      });
}

void ShareCore::dial(std::shared_ptr<Source> source, const Outbound& outbound, standin::IpAddress ip,
                     uint16_t port) {
  if (source->destination.network == Network::Udp) {
    // Only tunnel streams carry UDP.
    if (!source->stream) return;
    const standin::SocketFd fd = standin::sys::openDatagram(ip.v6 ? AF_INET6 : AF_INET);
    socklen_t length = 0;
    const sockaddr_storage address = standin::toSockaddr(ip, port, &length);
    if (fd < 0 ||
        (!outbound.interfaceName.empty() &&
         standin::sys::bindToDevice(fd, ip.v6 ? AF_INET6 : AF_INET, outbound.interfaceName) != 0) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      if (fd >= 0) standin::sys::closeSocket(fd);
      source->drop();
      return;
    }
    auto flow = std::make_shared<UdpFlow>();
    flow->stream = source->stream;
    flow->fd = fd;
    flow->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    flow->idle = std::make_unique<QTimer>();
    flow->idle->setSingleShot(true);
    flow->idle->setInterval(kCoreUdpIdleMs);
    std::weak_ptr<UdpFlow> weak = flow;
    QObject::connect(flow->notifier.get(), &QSocketNotifier::activated, [weak] {
      if (auto self = weak.lock()) self->readAll();
    });
    QObject::connect(flow->idle.get(), &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) {
        auto stream = self->stream;
        self->end();
        stream->reset();
      }
    });
    flow->idle->start();
    // The stream's handlers own the flow.
    source->stream->onData = [flow](const QByteArray& datagram) {
      standin::sys::sendSome(flow->fd, datagram.constData(), size_t(datagram.size()));
      flow->idle->start();
      flow->stream->grant(datagram.size());
    };
    source->stream->onReset = [flow] { flow->end(); };
    source->stream->onFin = [flow] {
      auto stream = flow->stream;
      flow->end();
      stream->finish();
    };
    source->stream->deliverPending();
    return;
  }
  const bool vless = outbound.kind == Outbound::Kind::Vless;
  const Uuid account = outbound.account;
  standin::Socket::connectTo(
      ip, port, kCoreDialLimitMs,
      [source, vless, account](standin::Socket::Ptr upstream, std::string) {
        if (!upstream) {
          source->drop();
          return;
        }
        auto join = [source](standin::Socket::Ptr connected) {
          if (source->socket) {
            if (!source->socket->isOpen()) {
              connected->close();
              return;
            }
            standin::Relay::start(source->socket, connected, nullptr, nullptr);
          } else {
            pumpStream(source->stream, connected);
          }
        };
        if (!vless) {
          join(upstream);
          return;
        }
        upstream->write(encodeVlessRequest({account, VlessCommand::Tcp, source->destination}));
        upstream->startReading([upstream, source, join] {
          qsizetype used = 0;
          const Decoded head = decodeVlessResponse(upstream->input(), &used);
          if (head == Decoded::Incomplete && !upstream->atEnd() && !upstream->error()) return;
          upstream->clearHandlers();
          if (head != Decoded::Done) {
            upstream->close();
            source->drop();
            return;
          }
          upstream->input().remove(0, used);
          join(upstream);
        });
      },
      outbound.interfaceName);
}

void ShareCore::serveDns(std::shared_ptr<Source> source) {
  std::weak_ptr<bool> alive = m_alive;
  DohResolver* resolver = m_resolver.get();
  if (source->stream && source->destination.network == Network::Udp) {
    MuxStream::Ptr stream = source->stream;
    stream->onData = [alive, resolver, stream](const QByteArray& query) {
      stream->grant(query.size());
      if (query.size() < 12) return;
      resolver->answer(query, [alive, stream](QByteArray reply) {
        if (!alive.expired() && !reply.isEmpty()) stream->sendDatagram(reply);
      });
    };
    stream->onFin = [stream] { stream->finish(); };
    stream->deliverPending();
    return;
  }
  // DNS over TCP: two-byte lengths before each message; one query at a time.
  auto pending = std::make_shared<QByteArray>();
  auto busy = std::make_shared<bool>(false);
  auto reply = [source](const QByteArray& message) {
    QByteArray framed;
    framed.append(char(message.size() >> 8)).append(char(message.size() & 0xff)).append(message);
    if (source->socket)
      source->socket->write(framed);
    else if (source->stream->sendable() >= framed.size())
      source->stream->send(framed);
  };
  auto next = std::make_shared<std::function<void()>>();
  *next = [alive, resolver, pending, busy, reply, source, weakNext = std::weak_ptr(next)] {
    if (*busy || pending->size() < 2) return;
    const qsizetype length = uint8_t((*pending)[0]) << 8 | uint8_t((*pending)[1]);
    if (length < 12) {
      source->drop();
      return;
    }
    if (pending->size() < 2 + length) return;
    const QByteArray query = pending->mid(2, length);
    pending->remove(0, 2 + length);
    *busy = true;
    resolver->answer(query, [alive, busy, reply, weakNext](QByteArray answer) {
      if (alive.expired()) return;
      *busy = false;
      if (!answer.isEmpty()) reply(answer);
      if (auto again = weakNext.lock()) (*again)();
    });
  };
  if (source->socket) {
    standin::Socket::Ptr socket = source->socket;
    socket->startReading([socket, pending, next] {
      *pending += socket->input();
      socket->input().clear();
      if (pending->size() > 64 * 1024 || socket->error()) {
        socket->close();
        return;
      }
      (*next)();
      if (socket->atEnd()) socket->closeAfterWrite();
    });
  } else {
    MuxStream::Ptr stream = source->stream;
    stream->onData = [stream, pending, next](const QByteArray& data) {
      *pending += data;
      stream->grant(data.size());
      if (pending->size() > 64 * 1024) {
        stream->reset();
        return;
      }
      (*next)();
    };
    stream->onFin = [stream] { stream->finish(); };
    stream->deliverPending();
  }
}

void ShareCore::keepTunnel(const Outbound& outbound) {
  std::weak_ptr<bool> alive = m_alive;
  auto connectWith = [this, alive, outbound](standin::IpAddress ip) {
    standin::Socket::connectTo(
        ip, outbound.serverPort, kCoreDialLimitMs,
        [this, alive, outbound](standin::Socket::Ptr socket, std::string error) {
          if (alive.expired()) return;
          if (!socket) {
            standin::logWarning("tunnel: " + error);
            reconnectLater(outbound);
            return;
          }
          socket->write(encodeVlessRequest({outbound.account, VlessCommand::Mux, {}}));
          socket->startReading([this, alive, outbound, socket] {
            if (alive.expired()) return;
            qsizetype used = 0;
            const Decoded head = decodeVlessResponse(socket->input(), &used);
            if (head == Decoded::Incomplete && !socket->atEnd() && !socket->error()) return;
            socket->clearHandlers();
            if (head != Decoded::Done) {
              socket->close();
              reconnectLater(outbound);
              return;
            }
            socket->input().remove(0, used);
            MuxSession::Ptr session = MuxSession::start(socket, false);
            m_tunnels.push_back(session);
            m_backoffMs.erase(outbound.tag);
            standin::logInfo("tunnel " + outbound.tag + " is up");
            const std::string tag = outbound.reverseTag;
            session->onIncoming = [this, tag](MuxStream::Ptr stream) {
              auto source = std::make_shared<Source>();
              source->inboundTag = tag;
              source->destination = stream->destination();
              source->stream = std::move(stream);
              route(source);
            };
            std::weak_ptr<MuxSession> weakSession = session;
            session->onClosed = [this, alive, outbound, weakSession] {
              if (alive.expired()) return;
              auto closed = weakSession.lock();
              std::erase(m_tunnels, closed);
              standin::logWarning("tunnel " + outbound.tag + " closed");
              reconnectLater(outbound);
            };
          });
        },
        outbound.interfaceName);
  };
  if (const auto ip = hostAddress(outbound.server)) {
    connectWith(*ip);
    return;
  }
  m_resolver->resolve(outbound.server, [this, alive, outbound, connectWith](
                                           std::optional<standin::IpAddress> ip, std::string error) {
    if (alive.expired()) return;
    if (!ip) {
      standin::logWarning("tunnel: " + error);
      reconnectLater(outbound);
      return;
    }
    connectWith(*ip);
  });
}

void ShareCore::reconnectLater(const Outbound& outbound) {
  int& backoff = m_backoffMs[outbound.tag];
  backoff = backoff == 0 ? kCoreBackoffFirstMs : std::min(backoff * 2, kCoreBackoffMaxMs);
  std::weak_ptr<bool> alive = m_alive;
  QTimer::singleShot(backoff, [this, alive, outbound] {
    if (!alive.expired()) keepTunnel(outbound);
  });
}

}  // namespace zelk::share
