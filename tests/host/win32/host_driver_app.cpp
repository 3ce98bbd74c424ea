// A stand-in application library for driving the built program: it logs what
// crosses the boundary into a report file and ends the program by closing
// its window, or, asked to shut down, by asking the host to end it. Arguments: --report=<file>,
// --mode=channels|hold|bench|resources,
// --event=<name of an auto-reset event it sets when it waits for the test>.
// In "resources" mode, loaded into a test's own process, it takes every
// resource the channels can hold (the process --watch=<pid> handed over) and
// tells the test's recorder, --record=<address of a void(const char*)>, each
// reply, when it holds them all ("held") and when it shuts down.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/standard_method_codec.h"
#include "engine/zelk_app_boundary.h"

namespace {

using zelk::engine::ChannelMap;
using zelk::engine::ChannelValue;
using zelk::engine::MethodCall;
using zelk::engine::MethodReply;
using zelk::engine::StandardMethodCodec;

// The test asks the held application to call "ready" with this message.
constexpr UINT kCallReadyMessage = WM_APP + 0x70;
// The test asks it to open a modal dialog, which runs a loop of its own, and
// to quit from inside it, as a user quits from the tray with a dialog open.
constexpr UINT kQuitFromDialogMessage = WM_APP + 0x71;
// The dialog's own message: it closes when this comes round its loop.
constexpr UINT kCloseDialogMessage = WM_APP + 0x72;
// How many turns of the loop the stand-in's ordered shut-down takes.
constexpr int kShutdownSteps = 3;

struct Step {
  std::string channel;
  MethodCall call;
};

using Recorder = void (*)(const char* line);

struct DriverApp {
  ZelkHostApi host{};
  Recorder recorder = nullptr;
  std::int32_t watchedProcess = 0;
  HWND view = nullptr;
  std::string report;
  std::string mode;
  std::string event;
  std::vector<Step> script;
  std::size_t next = 0;

  void log(const std::string& line) const {
    if (recorder != nullptr) recorder(line.c_str());
    if (report.empty()) return;
    if (FILE* file = std::fopen(report.c_str(), "ab")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }
  void signal() const {
    if (event.empty()) return;
    if (HANDLE handle = OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str())) {
      SetEvent(handle);
      CloseHandle(handle);
    }
  }
  void closeWindow() const { PostMessageW(static_cast<HWND>(host.topLevelWindow), WM_CLOSE, 0, 0); }

  // "shutdown" from the host: an ordered shut-down over several turns of the
  // loop, then the program's end asked for, then the answer.
  int stepsLeft = 0;
  ZelkReplyFn shutdownReply = nullptr;
  void* shutdownReplyContext = nullptr;
  void shutDownStep() {
    if (stepsLeft-- > 0) {
      log("shutdown step");
      host.postTask(
          host.host, [](void* context) { static_cast<DriverApp*>(context)->shutDownStep(); }, this);
      return;
    }
    host.endProgram(host.host);
    log("end asked");
    const std::string answer = StandardMethodCodec::encodeReplyBytes(MethodReply::success({}));
    shutdownReply(shutdownReplyContext, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  }

  // A modal dialog's loop, in which the program's end is asked for; it
  // closes once its own message comes round, after the host's.
  void quitFromDialog() {
    log("dialog opened");
    host.endProgram(host.host);
    PostMessageW(view, kCloseDialogMessage, 0, 0);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == view && message.message == kCloseDialogMessage) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (message.message == WM_QUIT) PostQuitMessage(static_cast<int>(message.wParam));
    log(std::string("dialog closed, the window ") +
        (IsWindow(static_cast<HWND>(host.topLevelWindow)) ? "still there" : "gone"));
  }

  void send(const Step& step, ZelkReplyFn reply) {
    const std::string bytes = StandardMethodCodec::encodeCallBytes(step.call);
    host.send(host.host, step.channel.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
              reply, this);
  }
  void runNext() {
    if (next == script.size() && mode == "resources") {
      // The test ends the window its own way.
      log("held");
      return;
    }
    if (next == script.size()) {
      log(std::string("visible: ") +
          (IsWindowVisible(static_cast<HWND>(host.topLevelWindow)) ? "yes" : "no"));
      closeWindow();
      return;
    }
    send(script[next], [](void* context, const uint8_t* bytes, size_t size) {
      auto* app = static_cast<DriverApp*>(context);
      const Step& step = app->script[app->next];
      app->log(step.channel + " " + step.call.method + ": " + describe(bytes, size));
      ++app->next;
      app->runNext();
    });
  }

  // Times the start-up (process creation to the first reply) and sequential
  // round trips through the host's loop.
  static constexpr int kBenchCalls = 5000;
  int benchLeft = 0;
  LARGE_INTEGER benchStart{};

  static double secondsSince(const LARGE_INTEGER& start) {
    LARGE_INTEGER now{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  }
  void runBench() {
    send({"zelk/window_activation", {"ready", {}}}, [](void* context, const uint8_t*, size_t) {
      auto* app = static_cast<DriverApp*>(context);
      FILETIME created{};
      FILETIME unused{};
      GetProcessTimes(GetCurrentProcess(), &created, &unused, &unused, &unused);
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      const auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
      };
      app->log("startup_ms " + std::to_string(static_cast<double>(ticks(now) - ticks(created)) / 10'000.0));
      app->benchLeft = kBenchCalls;
      QueryPerformanceCounter(&app->benchStart);
      app->benchStep();
    });
  }
  void benchStep() {
    if (benchLeft-- == 0) {
      log("roundtrip_us " + std::to_string(secondsSince(benchStart) * 1e6 / kBenchCalls));
      closeWindow();
      return;
    }
    send({"zelk/window_activation", {"ready", {}}},
         [](void* context, const uint8_t*, size_t) { static_cast<DriverApp*>(context)->benchStep(); });
  }

  static std::string describe(const uint8_t* bytes, size_t size) {
    if (size == 0) return "empty";
    MethodReply reply;
    try {
      reply =
          StandardMethodCodec::decodeReplyBytes(std::string_view(reinterpret_cast<const char*>(bytes), size));
    } catch (...) {
      return "malformed";
    }
    if (reply.kind == MethodReply::Kind::Error) return "error " + reply.code + " " + reply.message;
    if (reply.kind == MethodReply::Kind::NotImplemented) return "not implemented";
    if (reply.value.isNull()) return "null";
    if (const bool* flag = reply.value.asBool()) return *flag ? "true" : "false";
    return "a value";
  }
};

DriverApp driverApp;

std::string argumentValue(const std::string& argument, const char* prefix) {
  const std::string start(prefix);
  return argument.rfind(start, 0) == 0 ? argument.substr(start.size()) : std::string();
}

void handleHostCall(void* context, const uint8_t* bytes, size_t size, ZelkReplyFn reply, void* replyContext) {
  auto* app = static_cast<DriverApp*>(context);
  std::string method = "malformed";
  try {
    method =
        StandardMethodCodec::decodeCallBytes(std::string_view(reinterpret_cast<const char*>(bytes), size))
            .method;
  } catch (...) {
  }
  app->log("host called " + method);
  if (method == "shutdown") {
    app->stepsLeft = kShutdownSteps;
    app->shutdownReply = reply;
    app->shutdownReplyContext = replyContext;
    app->shutDownStep();
    return;
  }
  const std::string answer = StandardMethodCodec::encodeReplyBytes(MethodReply::success({}));
  reply(replyContext, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  // Shown, or shut down for an update: either way the stand-in is done and
  // closes the window, as the application does when it ends.
  if (method == "activate" || method == "shutdownForUpdate") app->closeWindow();
}

int hook(void* context, void*, uint32_t message, uintptr_t, intptr_t, intptr_t* result) {
  auto* app = static_cast<DriverApp*>(context);
  if (message == kQuitFromDialogMessage) {
    app->quitFromDialog();
    *result = 0;
    return 1;
  }
  if (message != kCallReadyMessage) return 0;
  app->send({"zelk/window_activation", {"ready", {}}},
            [](void* replyContext, const uint8_t* bytes, size_t size) {
              auto* self = static_cast<DriverApp*>(replyContext);
              self->log("ready: " + DriverApp::describe(bytes, size));
              self->signal();
            });
  *result = 0;
  return 1;
}

}  // namespace

extern "C" __declspec(dllexport) int zelk_app_main(const ZelkHostApi* host, ZelkAppView* view) {
  DriverApp& app = driverApp;
  app.host = *host;
  std::string passed;
  for (uint32_t i = 0; i < host->argumentCount; ++i) {
    const std::string argument = host->arguments[i];
    if (std::string value = argumentValue(argument, "--report="); !value.empty()) {
      app.report = value;
    } else if (std::string event = argumentValue(argument, "--event="); !event.empty()) {
      app.event = event;
    } else if (std::string address = argumentValue(argument, "--record="); !address.empty()) {
      app.recorder = reinterpret_cast<Recorder>(static_cast<std::uintptr_t>(std::stoull(address)));
    } else if (std::string pid = argumentValue(argument, "--watch="); !pid.empty()) {
      app.watchedProcess = static_cast<std::int32_t>(std::stol(pid));
    } else {
      if (std::string mode = argumentValue(argument, "--mode="); !mode.empty()) app.mode = mode;
      passed += (passed.empty() ? "" : "|") + argument;
    }
  }
  app.log("arguments: " + passed);
  app.view = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                             static_cast<HWND>(host->topLevelWindow), nullptr, nullptr, nullptr);
  if (app.view == nullptr) return 1;
  host->setHandler(host->host, "zelk/window_activation", handleHostCall, &app);
  host->setHandler(host->host, "zelk/floating_traffic", handleHostCall, &app);

  view->app = &app;
  view->viewWindow = app.view;
  view->messageHook = hook;
  view->shutDown = [](void* context) { static_cast<DriverApp*>(context)->log("shut down"); };
  view->runEndActions = [](void* context) { static_cast<DriverApp*>(context)->log("end actions"); };

  const ChannelMap bubble{{"enabled", true},      {"connected", true},    {"hasTraffic", true},
                          {"fillBoundary", 0.25}, {"upload", "↑ 1 KB/s"}, {"download", "↓ 2 KB/s"}};
  if (app.mode == "resources") {
    app.script = {
        {"zelk/network_power", {"setNeeded", true}},
        {"zelk/tun_guard", {"enable", ChannelMap{{"corePath", "C:\\core.exe"}, {"device", "Zelk TUN"}}}},
        {"zelk/network_sharing", {"watchProcess", app.watchedProcess}},
        {"zelk/floating_traffic", {"update", bubble}},
    };
    host->postTask(
        host->host, [](void* context) { static_cast<DriverApp*>(context)->runNext(); }, &app);
  } else if (app.mode == "channels") {
    app.script = {
        {"zelk/window_activation", {"ready", {}}},
        {"zelk/window_activation", {"other", {}}},
        {"zelk/tun_guard", {"isTunReady", ChannelMap{{"device", "no such adapter"}}}},
        {"zelk/tun_guard", {"enable", ChannelMap{{"corePath", "C:\\core.exe"}}}},
        {"zelk/network_power", {"setNeeded", "yes"}},
        {"zelk/network_sharing", {"backgroundServiceInstalled", {}}},
        {"zelk/network_sharing", {"watchProcess", std::int32_t{0}}},
        {"zelk/floating_traffic", {"update", "not a map"}},
        {"zelk/floating_traffic", {"update", bubble}},
        {"zelk/floating_traffic", {"dispose", {}}},
        {"zelk/none", {"anything", {}}},
    };
    // Runs once the host's loop turns, as any application's first calls do.
    host->postTask(
        host->host, [](void* context) { static_cast<DriverApp*>(context)->runNext(); }, &app);
  } else if (app.mode == "bench") {
    host->postTask(
        host->host, [](void* context) { static_cast<DriverApp*>(context)->runBench(); }, &app);
  } else {
    app.signal();
  }
  return 0;
}
