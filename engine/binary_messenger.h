#pragma once

#include <functional>
#include <map>
#include <string>

#include <QByteArray>
#include <QObject>

namespace zelk::engine {

// Moves encoded messages between the host and the application. Each side has
// its own messenger; a message sent on one side reaches the handler registered
// under the same channel name on the other side, later on the same event loop,
// as a copy. An empty reply means that nothing on the other side handled it.
class BinaryMessenger : public QObject {
 public:
  using Reply = std::function<void(const QByteArray& reply)>;
  using Handler = std::function<void(const QByteArray& message, Reply reply)>;

  // `reply` may be empty when the sender does not want an answer.
  virtual void send(const std::string& channel, const QByteArray& message, Reply reply) = 0;
  // An empty handler removes the channel's handler.
  virtual void setMessageHandler(const std::string& channel, Handler handler) = 0;
};

// The two linked messengers of one engine: the host's side and the app's side.
class LinkedMessenger final : public BinaryMessenger {
 public:
  static void link(LinkedMessenger& a, LinkedMessenger& b);
  ~LinkedMessenger() override;

  void send(const std::string& channel, const QByteArray& message, Reply reply) override;
  void setMessageHandler(const std::string& channel, Handler handler) override;

 private:
  void deliver(const std::string& channel, const QByteArray& message, Reply reply);

  LinkedMessenger* m_peer = nullptr;
  std::map<std::string, Handler, std::less<>> m_handlers;
};

}  // namespace zelk::engine
