#include "tools/core/acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <cerrno>

#include "tools/core/log.h"
#include "tools/core/net_util.h"

namespace zelk::standin {

Acceptor::Acceptor(int fd, std::function<void(int)> onClient)
    : m_fd(fd), m_onClient(std::move(onClient)), m_notifier(fd, QSocketNotifier::Read) {
  QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { acceptAll(); });
}

Acceptor::~Acceptor() {
  m_notifier.setEnabled(false);
  ::close(m_fd);
}

void Acceptor::acceptAll() {
  // A bounded batch per wake-up keeps one busy port from starving the others.
  for (int i = 0; i < 256; ++i) {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: pause instead of spinning on a socket that stays readable.
        logError("accept: " + errnoText(errno));
        m_notifier.setEnabled(false);
        QTimer::singleShot(200, &m_notifier, [this] { m_notifier.setEnabled(true); });
      }
      return;
    }
    m_onClient(fd);
  }
}

}  // namespace zelk::standin
