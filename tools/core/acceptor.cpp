#include "tools/core/acceptor.h"

#include <QTimer>

#include "tools/core/log.h"
#include "tools/core/net_util.h"

namespace zelk::standin {

Acceptor::Acceptor(sys::SocketFd fd, std::function<void(sys::SocketFd)> onClient)
    : m_fd(fd), m_onClient(std::move(onClient)), m_notifier(fd, QSocketNotifier::Read) {
  QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { acceptAll(); });
}

Acceptor::~Acceptor() {
  m_notifier.setEnabled(false);
  sys::closeSocket(m_fd);
}

void Acceptor::acceptAll() {
  // A bounded batch per wake-up keeps one busy port from starving the others.
  for (int i = 0; i < 256; ++i) {
    const sys::SocketFd fd = sys::acceptStream(m_fd);
    if (fd < 0) {
      if (const int error = sys::lastError(); sys::outOfDescriptors(error)) {
        // Out of descriptors: pause instead of spinning on a socket that stays readable.
        logError("accept: " + errnoText(error));
        m_notifier.setEnabled(false);
        QTimer::singleShot(200, &m_notifier, [this] { m_notifier.setEnabled(true); });
      }
      return;
    }
    m_onClient(fd);
  }
}

}  // namespace zelk::standin
