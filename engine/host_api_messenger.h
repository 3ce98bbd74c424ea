#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/binary_messenger.h"
#include "engine/zelk_app_boundary.h"

namespace zelk::engine {

// The application's side of the C boundary: a messenger over the table the
// Windows host hands to the entry point. The host calls in from its own loop
// turn, outside any event the toolkit delivers; each message and reply is
// passed on through the event loop, so the application's code always runs
// inside an event delivery (objects it deletes later are deleted, and it
// never runs inside the host's call).
class HostApiMessenger final : public BinaryMessenger {
 public:
  explicit HostApiMessenger(const ZelkHostApi& host);
  ~HostApiMessenger() override;

  void send(const std::string& channel, const QByteArray& message, Reply reply) override;
  void setMessageHandler(const std::string& channel, Handler handler) override;

  // The host is going: every handler is withdrawn, nothing more is sent and
  // late replies are dropped.
  void close();
  bool isOpen() const { return m_open; }

 private:
  struct Slot;
  struct PendingReply;

  static void onMessage(void* context, const uint8_t* bytes, size_t size, ZelkReplyFn reply,
                        void* replyContext);
  static void onReply(void* context, const uint8_t* bytes, size_t size);
  void deliver(const std::string& channel, const QByteArray& message, ZelkReplyFn reply, void* replyContext);

  ZelkHostApi m_host;
  bool m_open = true;
  std::map<std::string, Handler, std::less<>> m_handlers;
  // One per channel with a handler, handed to the host as its context; kept
  // until this object goes, as the host may still hold a queued message.
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> m_slots;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk::engine
