#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/core/acceptor.h"
#include "tools/core/core_config.h"

namespace zelk::standin {

// How long an outbound dial may take, for every inbound kind.
inline constexpr int kDialTimeoutMs = 10000;

class CoreRuntime;

struct InboundSettings {
  std::string name;  // reported as the inbound of each connection
  bool acceptHttp = true;
  bool acceptSocks = true;
  std::string fixedProxy;          // empty: the rules decide
  std::vector<Credentials> users;  // empty: no authentication
};

// A listening socket of the proxy inbound (the mixed port or a `listeners`
// entry). Each accepted client runs its own HTTP or SOCKS5 handshake, then
// the runtime routes, dials and relays it.
class Listener {
 public:
  Listener(SocketFd fd, std::string address, InboundSettings settings, CoreRuntime& runtime);

  const std::string& address() const { return m_address; }
  void setSettings(InboundSettings settings) {
    m_settings = std::make_shared<InboundSettings>(std::move(settings));
  }

 private:
  std::string m_address;
  std::shared_ptr<InboundSettings> m_settings;
  CoreRuntime& m_runtime;
  Acceptor m_acceptor;
};

}  // namespace zelk::standin
