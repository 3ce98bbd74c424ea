#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/method_call.h"
#include "engine/method_result.h"
#include "engine/zelk_app_boundary.h"

namespace zelk::engine {

// The host's side of the C boundary: the application's handlers and the
// host's, one per channel, and a queue of work that runs later on the loop.
// Nothing crosses inside a caller's call: a message, its reply and a posted
// task each wait for the next turn of the loop, which `wake` requests.
class BoundaryMessenger {
 public:
  using Reply = std::function<void(std::string bytes)>;
  using HostHandler = std::function<void(std::string_view bytes, Reply reply)>;

  // `wake` asks the loop to call runPending() soon; asked once per batch.
  explicit BoundaryMessenger(std::function<void()> wake);
  ~BoundaryMessenger() { *m_alive = false; }
  BoundaryMessenger(const BoundaryMessenger&) = delete;
  BoundaryMessenger& operator=(const BoundaryMessenger&) = delete;

  // The table handed to the application's entry point; `arguments` and
  // `dataFolder` must outlive the application.
  ZelkHostApi hostApi(const std::vector<std::string>& arguments, const std::string& dataFolder,
                      void* topLevelWindow);

  void setHostHandler(const std::string& channel, HostHandler handler);
  void removeHostHandler(const std::string& channel);
  // A message to the application's handler of the channel. Its answer goes to
  // `reply` when one is given (empty when the application has no handler
  // there by then), else into nothing; nothing comes once the application is
  // closed.
  void sendToApplication(const std::string& channel, std::string bytes, Reply reply = {});
  // What the application's endProgram asks the host to do.
  void setEndProgram(std::function<void()> endProgram) { m_endProgram = std::move(endProgram); }

  // Runs the work queued so far; work queued meanwhile waits for the next wake.
  void runPending();
  // The application is going: from now on nothing reaches its code (no
  // message, reply or task), and what it queued is dropped.
  void closeApplication();

  bool hasPending() const { return !m_queue.empty(); }

 private:
  struct AppHandler {
    ZelkMessageHandlerFn handler = nullptr;
    void* context = nullptr;
  };

  void post(std::function<void()> task);
  void deliverFromApplication(const std::string& channel, const std::string& bytes, ZelkReplyFn reply,
                              void* replyContext);

  static void sendThunk(void* host, const char* channel, const uint8_t* bytes, size_t size, ZelkReplyFn reply,
                        void* replyContext);
  static void setHandlerThunk(void* host, const char* channel, ZelkMessageHandlerFn handler,
                              void* handlerContext);
  static void postTaskThunk(void* host, ZelkTaskFn task, void* taskContext);
  static void endProgramThunk(void* host);
  static void replyThunk(void* replyContext, const uint8_t* bytes, size_t size);

  std::function<void()> m_wake;
  std::function<void()> m_endProgram;
  std::deque<std::function<void()>> m_queue;
  std::map<std::string, AppHandler, std::less<>> m_appHandlers;
  std::map<std::string, HostHandler, std::less<>> m_hostHandlers;
  std::vector<const char*> m_argumentPointers;
  bool m_woken = false;
  bool m_applicationOpen = true;
  // Replies that arrive after this object is gone are dropped.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A method channel over the messenger, with the standard method codec: calls
// from the application reach the handler; the host's calls to the
// application are sent without waiting for an answer, which comes later to a
// callback when the caller wants it.
class BoundaryMethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

  BoundaryMethodChannel(BoundaryMessenger& messenger, std::string name);
  ~BoundaryMethodChannel();
  BoundaryMethodChannel(const BoundaryMethodChannel&) = delete;
  BoundaryMethodChannel& operator=(const BoundaryMethodChannel&) = delete;

  void setMethodCallHandler(Handler handler);
  void invokeMethod(const std::string& method, ChannelValue arguments = {});
  // The same, with the application's answer handed to `reply` (an empty
  // answer, when nobody listens, is "not implemented").
  void invokeMethod(const std::string& method, ChannelValue arguments,
                    std::function<void(const MethodReply& reply)> reply);
  const std::string& name() const { return m_name; }

 private:
  BoundaryMessenger& m_messenger;
  std::string m_name;
};

}  // namespace zelk::engine
