#include "engine/host_api_messenger.h"

#include <QPointer>

namespace zelk::engine {

struct HostApiMessenger::Slot {
  std::weak_ptr<bool> alive;
  HostApiMessenger* owner = nullptr;
  std::string channel;
};

struct HostApiMessenger::PendingReply {
  std::weak_ptr<bool> alive;
  QPointer<HostApiMessenger> owner;
  Reply reply;
};

HostApiMessenger::HostApiMessenger(const ZelkHostApi& host) : m_host(host) {}

HostApiMessenger::~HostApiMessenger() {
  close();
  *m_alive = false;
}

void HostApiMessenger::close() {
  if (!m_open) return;
  m_open = false;
  if (m_host.setHandler != nullptr) {
    for (const auto& entry : m_slots) m_host.setHandler(m_host.host, entry.first.c_str(), nullptr, nullptr);
  }
  m_handlers.clear();
}

void HostApiMessenger::send(const std::string& channel, const QByteArray& message, Reply reply) {
  if (!m_open || m_host.send == nullptr) {
    if (reply) {
      QMetaObject::invokeMethod(
          this, [reply = std::move(reply)]() { reply(QByteArray()); }, Qt::QueuedConnection);
    }
    return;
  }
  ZelkReplyFn replyFn = nullptr;
  PendingReply* pending = nullptr;
  if (reply) {
    pending = new PendingReply{m_alive, QPointer<HostApiMessenger>(this), std::move(reply)};
    replyFn = &HostApiMessenger::onReply;
  }
  m_host.send(m_host.host, channel.c_str(), reinterpret_cast<const uint8_t*>(message.constData()),
              static_cast<size_t>(message.size()), replyFn, pending);
}

void HostApiMessenger::onReply(void* context, const uint8_t* bytes, size_t size) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(context));
  if (pending == nullptr || pending->alive.expired() || pending->owner.isNull()) return;
  HostApiMessenger* owner = pending->owner.data();
  if (!owner->m_open) return;
  QByteArray answer(reinterpret_cast<const char*>(bytes),
                    bytes == nullptr ? 0 : static_cast<qsizetype>(size));
  QMetaObject::invokeMethod(
      owner, [reply = std::move(pending->reply), answer = std::move(answer)]() { reply(answer); },
      Qt::QueuedConnection);
}

void HostApiMessenger::setMessageHandler(const std::string& channel, Handler handler) {
  if (!m_open) return;
  if (!handler) {
    m_handlers.erase(channel);
    if (m_host.setHandler != nullptr) m_host.setHandler(m_host.host, channel.c_str(), nullptr, nullptr);
    return;
  }
  m_handlers[channel] = std::move(handler);
  auto& slot = m_slots[channel];
  if (!slot) slot = std::make_unique<Slot>(Slot{m_alive, this, channel});
  if (m_host.setHandler != nullptr)
    m_host.setHandler(m_host.host, channel.c_str(), &HostApiMessenger::onMessage, slot.get());
}

void HostApiMessenger::onMessage(void* context, const uint8_t* bytes, size_t size, ZelkReplyFn reply,
                                 void* replyContext) {
  const auto* slot = static_cast<const Slot*>(context);
  if (slot == nullptr || slot->alive.expired()) {
    if (reply != nullptr) reply(replyContext, nullptr, 0);
    return;
  }
  QByteArray message(reinterpret_cast<const char*>(bytes),
                     bytes == nullptr ? 0 : static_cast<qsizetype>(size));
  QPointer<HostApiMessenger> owner(slot->owner);
  QMetaObject::invokeMethod(
      slot->owner,
      [owner, channel = slot->channel, message = std::move(message), reply, replyContext]() {
        if (owner.isNull()) return;
        owner->deliver(channel, message, reply, replyContext);
      },
      Qt::QueuedConnection);
}

void HostApiMessenger::deliver(const std::string& channel, const QByteArray& message, ZelkReplyFn reply,
                               void* replyContext) {
  const auto found = m_handlers.find(channel);
  if (!m_open || found == m_handlers.end()) {
    // Nobody listens any more: the empty answer, so the host's caller ends.
    if (reply != nullptr) reply(replyContext, nullptr, 0);
    return;
  }
  auto answered = std::make_shared<bool>(false);
  const std::weak_ptr<bool> alive = m_alive;
  // Copied: the handler may replace itself while it runs.
  const Handler handler = found->second;
  handler(message, [this, alive, answered, reply, replyContext](const QByteArray& answer) {
    if (*answered) return;
    *answered = true;
    if (reply == nullptr || alive.expired() || !m_open) return;
    reply(replyContext, reinterpret_cast<const uint8_t*>(answer.constData()),
          static_cast<size_t>(answer.size()));
  });
}

}  // namespace zelk::engine
