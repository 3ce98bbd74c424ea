#pragma once

#include <QSocketNotifier>

#include <functional>

namespace zelk::standin {

// Accepts clients on a listening socket (owned, closed on destruction) and
// hands each new descriptor on.
class Acceptor {
 public:
  Acceptor(int fd, std::function<void(int clientFd)> onClient);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  void acceptAll();

  int m_fd;
  std::function<void(int)> m_onClient;
  QSocketNotifier m_notifier;
};

}  // namespace zelk::standin
