#pragma once

#include <QSocketNotifier>

#include <functional>

#include "tools/core/socket_sys.h"

namespace zelk::standin {

using sys::SocketFd;

// Accepts clients on a listening socket (owned, closed on destruction) and
// hands each new descriptor on.
class Acceptor {
 public:
  Acceptor(sys::SocketFd fd, std::function<void(sys::SocketFd clientFd)> onClient);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  void acceptAll();

  sys::SocketFd m_fd;
  std::function<void(sys::SocketFd)> m_onClient;
  QSocketNotifier m_notifier;
};

}  // namespace zelk::standin
