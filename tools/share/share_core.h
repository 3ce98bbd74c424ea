#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/core/acceptor.h"
#include "tools/core/socket.h"
#include "tools/share/share_document.h"
#include "tools/share/share_mux.h"
#include "tools/share/share_resolver.h"

namespace zelk::share {

// The sharing core: serves one document until it is ended. Connections come
// from the listening inbounds and, as streams, from the tunnels the reverse
// accounts keep open; each is routed and sent on by its outbound.
class ShareCore {
 public:
  ShareCore(ShareDocument document, QByteArray extraCaPem);
  ~ShareCore();
  bool start(std::string* error);

 private:
  struct Source;  // a client socket or a tunnel stream
  void route(std::shared_ptr<Source> source);
  void dispatch(std::shared_ptr<Source> source, const Outbound* outbound,
                std::optional<standin::IpAddress> checked);
  void dial(std::shared_ptr<Source> source, const Outbound& outbound, standin::IpAddress ip, uint16_t port);
  void serveDns(std::shared_ptr<Source> source);
  void keepTunnel(const Outbound& outbound);
  void reconnectLater(const Outbound& outbound);

  ShareDocument m_document;
  std::unique_ptr<DohResolver> m_resolver;
  std::vector<std::unique_ptr<standin::Acceptor>> m_acceptors;
  std::vector<MuxSession::Ptr> m_tunnels;
  std::map<std::string, int> m_backoffMs;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk::share
