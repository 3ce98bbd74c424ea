// A stand-in for app.so that the host program tests load: it reports what it
// receives from the host on stdout and drives the host's channels by the
// "--probe-..." argument it is started with.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "engine/channel_names.h"
#include "engine/engine_api.h"
#include "engine/method_channel.h"

using namespace zelk;
using namespace zelk::engine;

namespace {

EngineApi* g_engine = nullptr;
std::map<std::string, std::unique_ptr<MethodChannel>> g_channels;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

MethodChannel& channel(std::string_view name) {
  auto& slot = g_channels[std::string(name)];
  if (!slot) slot = std::make_unique<MethodChannel>(g_engine->messenger(), std::string(name));
  return *slot;
}

std::string outcome(const SharedResult<ChannelValue>& reply) {
  try {
    return "ok " + describe(reply.get());
  } catch (const ChannelError& e) {
    return "error " + e.code() + " " + e.message();
  } catch (const ChannelNotImplemented&) {
    return "not implemented";
  }
}

struct Step {
  std::string_view channel;
  std::string method;
  ChannelValue arguments;
};

// One call after another, each reported as "<method> -> <outcome>".
void run(std::shared_ptr<std::vector<Step>> steps, std::size_t index, std::function<void()> done) {
  if (index == steps->size()) {
    done();
    return;
  }
  const Step& step = (*steps)[index];
  auto reply = channel(step.channel).invokeMethod(step.method, step.arguments);
  const std::string method = step.method;
  reply.onDone([steps, index, done, reply, method]() {
    say(method + " -> " + outcome(reply));
    run(steps, index + 1, done);
  });
}

void quit() { g_engine->window()->deleteLater(); }

void waitForActivation() {
  channel(kWindowActivationChannel)
      .setMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        say("call " + call.method);
        result->success();
        if (call.method == "shutdownForUpdate") quit();
      });
  run(std::make_shared<std::vector<Step>>(std::vector<Step>{{kWindowActivationChannel, "ready", {}}}), 0,
      []() {});
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zelk_app_main(EngineApi* engine) {
  g_engine = engine;
  std::string args;
  for (const auto& a : engine->arguments()) args += (args.empty() ? "" : "|") + a;
  say("args: " + args);
  say(std::string("window: ") +
      (engine->window() != nullptr && !engine->window()->isVisible() ? "hidden" : "other") +
      " data: " + engine->dataFolder().section(QLatin1Char('/'), -1).toStdString());

  for (const auto& a : engine->arguments()) {
    if (a == "--probe-fail") return 7;
    if (a == "--probe-wait") waitForActivation();
    if (a.rfind("--probe-watch=", 0) == 0) {
      const std::int32_t pid = std::stoi(a.substr(14));
      run(std::make_shared<std::vector<Step>>(
              std::vector<Step>{{kNetworkSharingChannel, "watchProcess", pid}}),
          0, []() {});
    }
    if (a == "--probe-channels") {
      auto steps = std::make_shared<std::vector<Step>>(std::vector<Step>{
          {kTunGuardChannel, "disable", {}},
          {kTunGuardChannel, "isTunReady", ChannelMap{{"device", "zelk-none"}}},
          // A device no firewall rule may name: the host refuses it before
          // anything privileged starts, so the test never changes this
          // machine's firewall.
          {kTunGuardChannel, "enable", ChannelMap{{"corePath", "/opt/core"}, {"device", "tun 0"}}},
          {kTunGuardChannel, "enable", ChannelMap{{"device", "tun0"}}},
          {kNetworkPowerChannel, "setNeeded", "yes"},
          {kNetworkPowerChannel, "setNeeded", true},
          {kNetworkSharingChannel, "watchProcess", std::int64_t{5}},
          {kWindowActivationChannel, "ready", {}},
          {kWindowActivationChannel, "show", {}},
          {kFloatingTrafficChannel, "update", ChannelMap{}},
      });
      run(steps, 0, []() {
        say("done");
        quit();
      });
    }
  }
  return 0;
}
