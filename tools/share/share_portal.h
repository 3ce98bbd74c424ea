#pragma once

#include <QByteArray>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/acceptor.h"
#include "tools/core/socket.h"
#include "tools/share/share_mux.h"

namespace zelk::share {

// The server half of sharing, for tests and benchmarks: devices keep a tunnel
// open under their account; remote devices come in through a SOCKS5 entry and
// go out through a device's tunnel; a device's probe account reaches only its
// own health name, back through its own tunnel.
class SharePortal {
 public:
  struct Device {
    std::string name;
    Uuid account{};
    Uuid probeAccount{};
    std::string healthDomain;  // lower case
  };

  static std::optional<std::vector<Device>> parseDevices(const nlohmann::json& config, std::string* error);

  explicit SharePortal(std::vector<Device> devices) : m_devices(std::move(devices)) {}
  ~SharePortal();
  // Listens; the bound addresses are in the results.
  bool listen(const std::string& tunnelHost, uint16_t tunnelPort, const std::string& socksHost,
              uint16_t socksPort, std::string* error);
  const std::string& tunnelAddress() const { return m_tunnelAddress; }
  const std::string& socksAddress() const { return m_socksAddress; }

 private:
  void onTunnelClient(standin::Socket::Ptr client);
  void onSocksClient(standin::Socket::Ptr client);
  void socksRequest(standin::Socket::Ptr client, const std::string& deviceName);
  void socksUdp(standin::Socket::Ptr client, const std::string& deviceName);
  MuxSession::Ptr tunnelFor(const std::string& deviceName);

  std::vector<Device> m_devices;
  std::map<std::string, MuxSession::Ptr> m_tunnels;  // by device name
  std::string m_lastDevice;
  std::vector<std::unique_ptr<standin::Acceptor>> m_acceptors;
  std::string m_tunnelAddress;
  std::string m_socksAddress;
  std::string m_socksHost;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk::share
