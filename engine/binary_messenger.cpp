#include "engine/binary_messenger.h"

#include <memory>

#include <QPointer>

namespace zelk::engine {

void LinkedMessenger::link(LinkedMessenger& a, LinkedMessenger& b) {
  a.m_peer = &b;
  b.m_peer = &a;
}

LinkedMessenger::~LinkedMessenger() {
  if (m_peer != nullptr) m_peer->m_peer = nullptr;
}

void LinkedMessenger::send(const std::string& channel, const QByteArray& message, Reply reply) {
  // Queued, never inline: a sender never re-enters its own code through the
  // other side's handler, just as if the call had crossed a process boundary.
  QPointer<LinkedMessenger> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, channel, message, reply = std::move(reply)]() mutable {
        if (self->m_peer == nullptr) {
          if (reply) reply(QByteArray());
          return;
        }
        self->m_peer->deliver(channel, message, std::move(reply));
      },
      Qt::QueuedConnection);
}

void LinkedMessenger::setMessageHandler(const std::string& channel, Handler handler) {
  if (handler) {
    m_handlers[channel] = std::move(handler);
  } else {
    m_handlers.erase(channel);
  }
}

void LinkedMessenger::deliver(const std::string& channel, const QByteArray& message, Reply reply) {
  // The answer goes back through the event loop as well, to the sender only
  // while it still exists.
  Reply back;
  if (reply) {
    QPointer<LinkedMessenger> sender(m_peer);
    auto once = std::make_shared<bool>(false);
    back = [sender, once, reply = std::move(reply)](const QByteArray& answer) {
      if (*once) return;
      *once = true;
      if (sender.isNull()) return;
      QMetaObject::invokeMethod(
          sender.data(), [reply, answer]() { reply(answer); }, Qt::QueuedConnection);
    };
  }
  const auto it = m_handlers.find(channel);
  if (it == m_handlers.end()) {
    if (back) back(QByteArray());
    return;
  }
  // A copy: the handler may replace or remove itself while it runs.
  Handler handler = it->second;
  handler(message, back ? back : Reply([](const QByteArray&) {}));
}

}  // namespace zelk::engine
