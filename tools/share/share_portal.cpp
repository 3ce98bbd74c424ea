#include "tools/share/share_portal.h"

#include <QSocketNotifier>
#include <QTimer>

#include "tools/core/log.h"
#include "tools/core/net_util.h"

namespace zelk::share {

namespace {

constexpr int kPortalHeadLimitMs = 10000;
constexpr qsizetype kPortalHeadCap = 1024;

std::string portalLower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Ends a connection that has not finished its head in time.
void portalHeadLimit(const standin::Socket::Ptr& client, const std::shared_ptr<bool>& done) {
  std::weak_ptr<standin::Socket> weak = client;
  QTimer::singleShot(kPortalHeadLimitMs, [weak, done] {
    auto socket = weak.lock();
    if (socket && !*done) socket->close();
  });
}

// A SOCKS5 UDP association: datagrams from the client's address, one stream
// per destination in the device's tunnel.
struct PortalUdp : std::enable_shared_from_this<PortalUdp> {
  standin::SocketFd fd = standin::sys::kNoSocket;
  std::unique_ptr<QSocketNotifier> notifier;
  std::weak_ptr<MuxSession> tunnel;
  std::map<std::string, MuxStream::Ptr> flows;  // "host:port"
  sockaddr_storage client{};
  socklen_t clientLength = 0;
  bool knowClient = false;

  ~PortalUdp() { end(); }
  void end() {
    notifier.reset();
    if (fd >= 0) standin::sys::closeSocket(fd);
    fd = standin::sys::kNoSocket;
    for (auto& [key, stream] : flows) {
      stream->onData = nullptr;
      stream->onReset = nullptr;
      stream->reset();
    }
    flows.clear();
  }
  void readAll() {
    char buffer[kMaxFramePayload + 512];
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const long n = standin::sys::receiveFrom(fd, buffer, sizeof buffer, &from, &fromLength);
      if (n < 0) return;
      const QByteArray datagram(buffer, qsizetype(n));
      if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0) continue;
      QByteArray address = datagram.mid(3);
      // The SOCKS address (type, address, port) in the order the tunnel writes.
      std::string host;
      uint16_t port = 0;
      qsizetype used = 0;
      const uint8_t type = uint8_t(address[0]);
      const qsizetype addressLength = type == 1                         ? 4
                                      : type == 4                       ? 16
                                      : type == 3 && address.size() > 1 ? 1 + uint8_t(address[1])
                                                                        : -1;
      if (addressLength < 0 || address.size() < 1 + addressLength + 2) continue;
      QByteArray reordered;
      reordered.append(address.mid(1 + addressLength, 2));
      reordered.append(char(type == 4 ? 3 : type == 3 ? 2 : 1));
      reordered.append(address.mid(1, addressLength));
      if (readAddress(reordered, 0, &host, &port, &used) != Decoded::Done) continue;
      const QByteArray payload = address.mid(1 + addressLength + 2);
      if (!knowClient) {
        client = from;
        clientLength = fromLength;
        knowClient = true;
      }
      const std::string key = standin::joinHostPort(host, port);
      auto found = flows.find(key);
      if (found == flows.end()) {
        auto session = tunnel.lock();
        if (!session || flows.size() >= 256) continue;
        MuxStream::Ptr stream = session->open({Network::Udp, host, port});
        if (!stream) continue;
        const QByteArray head = QByteArray(3, '\0') + address.left(1 + addressLength + 2);
        std::weak_ptr<PortalUdp> weak = weak_from_this();
        stream->onData = [weak, head, stream](const QByteArray& reply) {
          stream->grant(reply.size());
          auto self = weak.lock();
          if (!self || self->fd < 0) return;
          const QByteArray out = head + reply;
          standin::sys::sendTo(self->fd, out.constData(), size_t(out.size()),
                               reinterpret_cast<const sockaddr*>(&self->client), self->clientLength);
        };
        stream->onReset = [weak, key] {
          if (auto self = weak.lock()) self->flows.erase(key);
        };
        found = flows.emplace(key, stream).first;
      }
      found->second->sendDatagram(payload);
    }
  }
};

}  // namespace

std::optional<std::vector<SharePortal::Device>> SharePortal::parseDevices(const nlohmann::json& config,
                                                                          std::string* error) {
  std::vector<Device> devices;
  if (!config.is_object() || !config.value("devices", nlohmann::json()).is_array()) {
    *error = "the portal needs a \"devices\" list";
    return std::nullopt;
  }
  for (const auto& item : config["devices"]) {
    Device device;
    const auto account = item.is_object() ? parseUuid(item.value("account", std::string())) : std::nullopt;
    const auto probe = item.is_object() ? parseUuid(item.value("probeAccount", std::string())) : std::nullopt;
    if (!account || !probe) {
      *error = "a device lacks its accounts";
      return std::nullopt;
    }
    device.name = item.value("name", std::string());
    device.account = *account;
    device.probeAccount = *probe;
    device.healthDomain = portalLower(item.value("healthDomain", std::string()));
    devices.push_back(std::move(device));
  }
  return devices;
}

SharePortal::~SharePortal() {
  *m_alive = false;
  for (auto& [name, tunnel] : m_tunnels) tunnel->close();
}

bool SharePortal::listen(const std::string& tunnelHost, uint16_t tunnelPort, const std::string& socksHost,
                         uint16_t socksPort, std::string* error) {
  const standin::ListenResult tunnel = standin::listenTcp(tunnelHost, tunnelPort);
  if (tunnel.fd < 0) {
    *error = tunnel.error;
    return false;
  }
  const standin::ListenResult socks = standin::listenTcp(socksHost, socksPort);
  if (socks.fd < 0) {
    standin::sys::closeSocket(tunnel.fd);
    *error = socks.error;
    return false;
  }
  m_tunnelAddress = tunnel.address;
  m_socksAddress = socks.address;
  m_socksHost = socksHost;
  m_acceptors.push_back(std::make_unique<standin::Acceptor>(
      tunnel.fd, [this](standin::SocketFd fd) { onTunnelClient(standin::Socket::adopt(fd)); }));
  m_acceptors.push_back(std::make_unique<standin::Acceptor>(
      socks.fd, [this](standin::SocketFd fd) { onSocksClient(standin::Socket::adopt(fd)); }));
  return true;
}

MuxSession::Ptr SharePortal::tunnelFor(const std::string& deviceName) {
  const auto found = m_tunnels.find(deviceName.empty() ? m_lastDevice : deviceName);
  return found == m_tunnels.end() || found->second->closed() ? nullptr : found->second;
}

void SharePortal::onTunnelClient(standin::Socket::Ptr client) {
  auto done = std::make_shared<bool>(false);
  portalHeadLimit(client, done);
  std::weak_ptr<bool> alive = m_alive;
  // The handler holds the socket until the head is read or the socket closes.
  client->startReading([this, alive, socket = client, done] {
    if (alive.expired()) return;
    VlessRequest request;
    qsizetype used = 0;
    const Decoded head = decodeVlessRequest(socket->input(), &request, &used);
    if (head == Decoded::Incomplete && socket->input().size() < kPortalHeadCap && !socket->atEnd() &&
        !socket->error())
      return;
    *done = true;
    socket->clearHandlers();
    const Device* device = nullptr;
    bool probe = false;
    for (const Device& d : m_devices) {
      if (head != Decoded::Done) break;
      if (d.account == request.account) device = &d;
      if (d.probeAccount == request.account) {
        device = &d;
        probe = true;
      }
    }
    if (!device) {
      socket->close();
      return;
    }
    socket->input().remove(0, used);
    if (!probe && request.command == VlessCommand::Mux) {
      if (auto old = m_tunnels[device->name]) old->close();
      socket->write(vlessResponse());
      MuxSession::Ptr session = MuxSession::start(socket, true);
      m_tunnels[device->name] = session;
      m_lastDevice = device->name;
      standin::logInfo("device " + device->name + " connected");
      return;
    }
    // The probe account reaches its own device's health name, nothing else.
    const bool healthCheck = probe && request.command == VlessCommand::Tcp &&
                             portalLower(request.destination.host) == device->healthDomain &&
                             request.destination.port == 80;
    MuxSession::Ptr tunnel = healthCheck ? tunnelFor(device->name) : nullptr;
    MuxStream::Ptr stream = tunnel ? tunnel->open(request.destination) : nullptr;
    if (!stream) {
      socket->close();
      return;
    }
    socket->write(vlessResponse());
    pumpStream(stream, socket);
  });
}

void SharePortal::onSocksClient(standin::Socket::Ptr client) {
  auto done = std::make_shared<bool>(false);
  portalHeadLimit(client, done);
  std::weak_ptr<bool> alive = m_alive;
  auto stage = std::make_shared<int>(0);  // 0 greeting, 1 credentials
  client->startReading([this, alive, socket = client, done, stage] {
    if (alive.expired()) return;
    QByteArray& in = socket->input();
    if (socket->atEnd() || socket->error() || in.size() > kPortalHeadCap) {
      socket->close();
      return;
    }
    if (*stage == 0) {
      if (in.size() < 2 || in.size() < 2 + uint8_t(in[1])) return;
      if (in[0] != 5) {
        socket->close();
        return;
      }
      const QByteArray methods = in.mid(2, uint8_t(in[1]));
      in.remove(0, 2 + methods.size());
      // A user name picks the device; without one the latest device serves.
      if (methods.contains(char(2))) {
        *stage = 1;
        socket->write(QByteArray("\x05\x02", 2));
      } else if (methods.contains(char(0))) {
        *done = true;
        socket->write(QByteArray("\x05\x00", 2));
        socket->clearHandlers();
        socksRequest(socket, {});
        return;
      } else {
        socket->write(QByteArray("\x05\xff", 2));
        socket->closeAfterWrite();
        return;
      }
    }
    if (*stage == 1) {
      if (in.size() < 2 || in.size() < 2 + uint8_t(in[1]) + 1) return;
      const qsizetype userLength = uint8_t(in[1]);
      const qsizetype passwordLength = uint8_t(in[2 + userLength]);
      if (in.size() < 3 + userLength + passwordLength) return;
      const std::string user = in.mid(2, userLength).toStdString();
      in.remove(0, 3 + userLength + passwordLength);
      *done = true;
      socket->clearHandlers();
      socket->write(QByteArray("\x01\x00", 2));
      socksRequest(socket, user);
    }
  });
}

void SharePortal::socksRequest(standin::Socket::Ptr client, const std::string& deviceName) {
  std::weak_ptr<bool> alive = m_alive;
  auto reply = [](const standin::Socket::Ptr& socket, char code) {
    socket->write(QByteArray("\x05", 1) + code + QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  };
  auto onRequest = [this, alive, socket = client, deviceName, reply] {
    if (alive.expired()) return;
    QByteArray& in = socket->input();
    if (socket->atEnd() || socket->error() || in.size() > kPortalHeadCap) {
      socket->close();
      return;
    }
    if (in.size() < 5) return;
    const uint8_t command = uint8_t(in[1]);
    const uint8_t type = uint8_t(in[3]);
    const qsizetype addressLength = type == 1 ? 4 : type == 4 ? 16 : type == 3 ? 1 + uint8_t(in[4]) : -1;
    if (in[0] != 5 || addressLength < 0) {
      socket->close();
      return;
    }
    if (in.size() < 4 + addressLength + 2) return;
    QByteArray reordered = in.mid(4 + addressLength, 2);
    reordered.append(char(type == 4 ? 3 : type == 3 ? 2 : 1));
    reordered.append(in.mid(4, addressLength));
    std::string host;
    uint16_t port = 0;
    qsizetype used = 0;
    const bool parsed = readAddress(reordered, 0, &host, &port, &used) == Decoded::Done;
    in.remove(0, 4 + addressLength + 2);
    socket->clearHandlers();
    MuxSession::Ptr tunnel = tunnelFor(deviceName);
    if (!parsed || !tunnel) {
      reply(socket, parsed ? 3 : 8);
      socket->closeAfterWrite();
      return;
    }
    if (command == 3) {
      socksUdp(socket, deviceName);
      return;
    }
    MuxStream::Ptr stream = command == 1 ? tunnel->open({Network::Tcp, host, port}) : nullptr;
    if (!stream) {
      reply(socket, command == 1 ? 1 : 7);
      socket->closeAfterWrite();
      return;
    }
    reply(socket, 0);
    pumpStream(stream, socket);
  };
  client->startReading(onRequest);
  // The request may have come with the greeting.
  if (!client->input().isEmpty()) onRequest();
}

void SharePortal::socksUdp(standin::Socket::Ptr client, const std::string& deviceName) {
  auto association = std::make_shared<PortalUdp>();
  association->tunnel = tunnelFor(deviceName);
  const auto ip = standin::IpAddress::parse(m_socksHost).value_or(*standin::IpAddress::parse("127.0.0.1"));
  socklen_t length = 0;
  const sockaddr_storage address = standin::toSockaddr(ip, 0, &length);
  association->fd = standin::sys::openDatagram(address.ss_family);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (association->fd < 0 ||
      ::bind(association->fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::getsockname(association->fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    client->close();
    return;
  }
  QByteArray reply("\x05\x00\x00", 3);
  if (ip.v6) {
    reply.append(char(4)).append(reinterpret_cast<const char*>(ip.bytes.data()), 16);
  } else {
    reply.append(char(1)).append(reinterpret_cast<const char*>(ip.bytes.data() + 12), 4);
  }
  const uint16_t port = standin::sockaddrPort(bound);
  reply.append(char(port >> 8)).append(char(port & 0xff));
  client->write(reply);
  association->notifier = std::make_unique<QSocketNotifier>(association->fd, QSocketNotifier::Read);
  std::weak_ptr<PortalUdp> weak = association;
  QObject::connect(association->notifier.get(), &QSocketNotifier::activated, [weak] {
    if (auto self = weak.lock()) self->readAll();
  });
  // The association lasts as long as its control connection.
  client->startReading([association, socket = client] {
    socket->input().clear();
    if (socket->atEnd() || socket->error()) {
      association->end();
      socket->close();
    }
  });
}

}  // namespace zelk::share
