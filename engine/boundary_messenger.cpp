#include "engine/boundary_messenger.h"

#include <cstdio>

#include "engine/standard_method_codec.h"

namespace zelk::engine {

BoundaryMessenger::BoundaryMessenger(std::function<void()> wake) : m_wake(std::move(wake)) {}

ZelkHostApi BoundaryMessenger::hostApi(const std::vector<std::string>& arguments,
                                       const std::string& dataFolder, void* topLevelWindow) {
  m_argumentPointers.clear();
  for (const std::string& argument : arguments) m_argumentPointers.push_back(argument.c_str());
  m_applicationOpen = true;
  ZelkHostApi api{};
  api.version = ZELK_APP_BOUNDARY_VERSION;
  api.argumentCount = static_cast<uint32_t>(m_argumentPointers.size());
  api.arguments = m_argumentPointers.data();
  api.dataFolder = dataFolder.c_str();
  api.host = this;
  api.topLevelWindow = topLevelWindow;
  api.send = &BoundaryMessenger::sendThunk;
  api.setHandler = &BoundaryMessenger::setHandlerThunk;
  api.postTask = &BoundaryMessenger::postTaskThunk;
  api.endProgram = &BoundaryMessenger::endProgramThunk;
  return api;
}

void BoundaryMessenger::setHostHandler(const std::string& channel, HostHandler handler) {
  m_hostHandlers[channel] = std::move(handler);
}

void BoundaryMessenger::removeHostHandler(const std::string& channel) { m_hostHandlers.erase(channel); }

namespace {

// An answer the host waits for (never blocking): dropped once the messenger
// or the application is gone.
struct PendingReply {
  std::weak_ptr<bool> alive;
  const bool* applicationOpen = nullptr;
  BoundaryMessenger::Reply reply;
};

}  // namespace

void BoundaryMessenger::sendToApplication(const std::string& channel, std::string bytes, Reply reply) {
  if (!m_applicationOpen) return;
  post([this, channel, bytes = std::move(bytes), reply = std::move(reply)]() mutable {
    if (!m_applicationOpen) return;
    const auto found = m_appHandlers.find(channel);
    if (found == m_appHandlers.end()) {
      if (reply) reply({});
      return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (!reply) {
      // The application answers into nothing: the host never waits on it.
      const ZelkReplyFn ignore = [](void*, const uint8_t*, size_t) {};
      found->second.handler(found->second.context, data, bytes.size(), ignore, nullptr);
      return;
    }
    auto* pending = new PendingReply{m_alive, &m_applicationOpen, std::move(reply)};
    found->second.handler(found->second.context, data, bytes.size(), &BoundaryMessenger::replyThunk, pending);
  });
}

void BoundaryMessenger::replyThunk(void* replyContext, const uint8_t* bytes, size_t size) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(replyContext));
  if (pending == nullptr || pending->alive.expired() || !*pending->applicationOpen) return;
  pending->reply(std::string(reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : size));
}

void BoundaryMessenger::post(std::function<void()> task) {
  m_queue.push_back(std::move(task));
  if (!m_woken) {
    m_woken = true;
    if (m_wake) m_wake();
  }
}

void BoundaryMessenger::runPending() {
  m_woken = false;
  std::deque<std::function<void()>> batch;
  batch.swap(m_queue);
  const std::weak_ptr<bool> alive = m_alive;
  while (!batch.empty()) {
    std::function<void()> task = std::move(batch.front());
    batch.pop_front();
    task();
    // A task may end the application, or the whole window with this object.
    if (alive.expired() || !*alive.lock()) return;
  }
}

void BoundaryMessenger::closeApplication() {
  m_applicationOpen = false;
  m_appHandlers.clear();
  m_queue.clear();
}

void BoundaryMessenger::deliverFromApplication(const std::string& channel, const std::string& bytes,
                                               ZelkReplyFn reply, void* replyContext) {
  const auto found = m_hostHandlers.find(channel);
  if (found == m_hostHandlers.end()) {
    // Nobody listens: the empty answer, as for a method nobody implements.
    if (reply != nullptr) reply(replyContext, nullptr, 0);
    return;
  }
  const std::weak_ptr<bool> alive = m_alive;
  auto answered = std::make_shared<bool>(false);
  // Copied: the handler may be replaced while it runs.
  const HostHandler handler = found->second;
  handler(bytes, [this, alive, answered, reply, replyContext](std::string answer) {
    if (*answered) return;
    *answered = true;
    if (reply == nullptr || alive.expired() || !*alive.lock() || !m_applicationOpen) return;
    reply(replyContext, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  });
}

void BoundaryMessenger::sendThunk(void* host, const char* channel, const uint8_t* bytes, size_t size,
                                  ZelkReplyFn reply, void* replyContext) {
  auto* self = static_cast<BoundaryMessenger*>(host);
  if (self == nullptr || channel == nullptr || !self->m_applicationOpen) return;
  std::string name(channel);
  std::string data(reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : size);
  self->post([self, name = std::move(name), data = std::move(data), reply, replyContext]() {
    if (self->m_applicationOpen) self->deliverFromApplication(name, data, reply, replyContext);
  });
}

void BoundaryMessenger::setHandlerThunk(void* host, const char* channel, ZelkMessageHandlerFn handler,
                                        void* handlerContext) {
  auto* self = static_cast<BoundaryMessenger*>(host);
  if (self == nullptr || channel == nullptr || !self->m_applicationOpen) return;
  if (handler == nullptr) {
    self->m_appHandlers.erase(std::string(channel));
  } else {
    self->m_appHandlers[std::string(channel)] = AppHandler{handler, handlerContext};
  }
}

void BoundaryMessenger::postTaskThunk(void* host, ZelkTaskFn task, void* taskContext) {
  auto* self = static_cast<BoundaryMessenger*>(host);
  if (self == nullptr || task == nullptr || !self->m_applicationOpen) return;
  self->post([self, task, taskContext]() {
    if (self->m_applicationOpen) task(taskContext);
  });
}

void BoundaryMessenger::endProgramThunk(void* host) {
  auto* self = static_cast<BoundaryMessenger*>(host);
  if (self == nullptr || !self->m_applicationOpen || !self->m_endProgram) return;
  self->m_endProgram();
}

BoundaryMethodChannel::BoundaryMethodChannel(BoundaryMessenger& messenger, std::string name)
    : m_messenger(messenger), m_name(std::move(name)) {}

BoundaryMethodChannel::~BoundaryMethodChannel() { m_messenger.removeHostHandler(m_name); }

void BoundaryMethodChannel::setMethodCallHandler(Handler handler) {
  if (!handler) {
    m_messenger.removeHostHandler(m_name);
    return;
  }
  m_messenger.setHostHandler(m_name, [name = m_name, handler = std::move(handler)](
                                         std::string_view bytes, BoundaryMessenger::Reply reply) {
    MethodCall call;
    try {
      call = StandardMethodCodec::decodeCallBytes(bytes);
    } catch (const CodecError& error) {
      std::fprintf(stderr, "a malformed call on %s: %s\n", name.c_str(), error.what());
      reply({});
      return;
    }
    auto result = std::make_unique<MethodResult>(call.method, [reply = std::move(reply)](MethodReply answer) {
      reply(StandardMethodCodec::encodeReplyBytes(answer));
    });
    handler(call, std::move(result));
  });
}

void BoundaryMethodChannel::invokeMethod(const std::string& method, ChannelValue arguments) {
  m_messenger.sendToApplication(m_name, StandardMethodCodec::encodeCallBytes({method, std::move(arguments)}));
}

void BoundaryMethodChannel::invokeMethod(const std::string& method, ChannelValue arguments,
                                         std::function<void(const MethodReply& reply)> reply) {
  m_messenger.sendToApplication(m_name, StandardMethodCodec::encodeCallBytes({method, std::move(arguments)}),
                                [name = m_name, reply = std::move(reply)](std::string bytes) {
                                  if (bytes.empty()) {
                                    reply(MethodReply::notImplemented());
                                    return;
                                  }
                                  try {
                                    reply(StandardMethodCodec::decodeReplyBytes(bytes));
                                  } catch (const CodecError& error) {
                                    std::fprintf(stderr, "a malformed answer on %s: %s\n", name.c_str(),
                                                 error.what());
                                    reply(MethodReply::error("malformed", error.what()));
                                  }
                                });
}

}  // namespace zelk::engine
