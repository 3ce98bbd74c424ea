/*
 * Checks the host's side of the message channels: how call arguments are read, what a handler asks
 * of its service, and which reply or error goes back to the application. Most handler tests pass
 * one call straight to a handler through answer(), with a fake service that records what reached
 * it and returns what the test set. WindowActivationTest links two messengers instead, because
 * there the order of messages between the two ends is the subject. AppHostSeams does the same with
 * the application's own clients, so the values they really send meet the checks the handlers
 * really make.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/providers/host_adapters.h"
#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "host/channel_arguments.h"
#include "host/network_power_channel.h"
#include "host/network_sharing_channel.h"
#include "host/tun_guard_channel.h"
#include "host/window_activation.h"
#include "platform/power/network_power_keeper.h"
#include "platform/tun_guard/windows_tun_guard.h"
#include "tests/host/method_answer.h"
#include "tests/support/task_runner.h"

namespace zelk::host {
namespace {

using engine::ChannelList;
using engine::ChannelMap;
using engine::ChannelValue;
using engine::MethodCall;
using engine::MethodReply;
using engine::MethodResult;

// Code and message are the whole of an error here; details must be absent.
void expectError(const MethodReply& reply, const std::string& code, const std::string& message) {
  EXPECT_EQ(reply.kind, MethodReply::Kind::Error);
  EXPECT_EQ(reply.code, code);
  EXPECT_EQ(reply.message, message);
  EXPECT_FALSE(reply.details.has_value());
}

TEST(ChannelArguments, ReadTextsFromMaps) {
  const std::string invalid = "ab\xC3";  // cut in the middle of a sequence
  // The "mixed" text holds three broken sequences and is written as separate literals on purpose:
  // b and c are hex digits, so "\x98b" in one literal would be read as a single longer escape.
  const ChannelValue args = ChannelMap{{"path", "/opt/核心/mihomo"},
                                       {"bad", invalid},
                                       {"n", std::int32_t{1}},
                                       {"mixed",
                                        "a\xF0\x9F\x98"
                                        "b\xED\xA0\x80"
                                        "c\xC0\xAF"}};
  struct Case {
    const char* name;
    ChannelValue arguments;
    const char* key;
    std::string text;
    // Empty for broken text as well as for a missing or wrongly typed value, so a caller of the
    // strict reader sees one kind of refusal.
    std::string strict;
  };
  const Case cases[] = {
      {"utf8 text", args, "path", "/opt/核心/mihomo", "/opt/核心/mihomo"},
      {"invalid utf8 replaced or refused", args, "bad", "ab\xEF\xBF\xBD", ""},
      // A cut sequence is one replacement; a surrogate and an overlong form
      // are one per byte.
      {"each broken sequence replaced", args, "mixed",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD",
       ""},
      {"not a string", args, "n", "", ""},
      {"missing key", args, "none", "", ""},
      {"arguments not a map", ChannelValue("path"), "path", "", ""},
  };
  for (const auto& c : cases) {
    // Both readers get the same input. The first repairs broken text with replacement characters,
    // while the strict one gives up the whole text, as "ab" plus a cut sequence shows.
    EXPECT_EQ(readTextArgument(c.arguments, c.key), c.text) << c.name;
    EXPECT_EQ(readStrictTextArgument(c.arguments, c.key), c.strict) << c.name;
  }
}

TEST(ChannelArguments, Utf8Validation) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The refused cases sit at the edges of the encoding. C0 AF spells a slash in two bytes where
  // one is enough, ED A0 80 decodes to U+D800, F4 90 80 80 to U+110000, one past the last code
  // point, and E4 B8 lacks its third byte.
  const Case cases[] = {
      {"ascii", "tun0", true},
      {"cjk and emoji", "隧道🚀", true},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE4\xB8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.name;
}

// Joins a WindowActivation on the host end to a channel that plays the application and records the
// methods it is sent. What the host may send depends on whether the application has called
// "ready", so each test chooses when that happens.
class WindowActivationTest : public ::testing::Test {
 protected:
  WindowActivationTest() {
    engine::LinkedMessenger::link(m_hostSide, m_appSide);
    m_activation.attach(&m_host);
    m_app.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      m_received.push_back(call.method);
      result->success();
    });
  }
  // Performs the real handshake and returns the boolean reply: whether an activation was waiting.
  // It changes the host's state, so the first and the second call in a test can differ.
  bool ready() {
    auto reply = m_app.invokeMethod("ready");
    EXPECT_TRUE(test::settle(reply));
    return *reply.get().asBool();
  }

  // The messengers come first because the channels below are built on them, and m_activation
  // follows the channel it is attached to, so it is destroyed before that channel.
  engine::LinkedMessenger m_hostSide;
  engine::LinkedMessenger m_appSide;
  engine::MethodChannel m_host{m_hostSide, "zelk/window_activation"};
  engine::MethodChannel m_app{m_appSide, "zelk/window_activation"};
  WindowActivation m_activation;
  std::vector<std::string> m_received;
};

TEST_F(WindowActivationTest, ActivationsBeforeReadyCollapseIntoOneTrueReply) {
  // Returns 1 although nobody listens yet: the request is kept and handed over with the reply to
  // "ready".
  EXPECT_EQ(m_activation.activate(), 1);
  EXPECT_EQ(m_activation.activate(), 1);
  EXPECT_EQ(m_activation.activate(), 1);
  EXPECT_TRUE(ready());
  EXPECT_FALSE(ready()) << "a second ready replies false";
  test::drainEvents();
  EXPECT_TRUE(m_received.empty()) << "no activate call for the early requests";
}

TEST_F(WindowActivationTest, ReadyWithoutActivationRepliesFalse) { EXPECT_FALSE(ready()); }

// Unlike an activation, this request is not kept. The 0 tells the caller it was refused, and
// neither the reply to "ready" nor a later call brings it up again.
TEST_F(WindowActivationTest, ShutdownBeforeReadyIsRefusedAndForgotten) {
  EXPECT_EQ(m_activation.shutdownForUpdate(), 0);
  EXPECT_FALSE(ready());
  test::drainEvents();
  EXPECT_TRUE(m_received.empty());
}

// Once the application listens, requests are no longer merged: two activations give two calls, in
// the order they were made.
TEST_F(WindowActivationTest, AfterReadyEachRequestIsForwardedOnce) {
  ASSERT_FALSE(ready());
  EXPECT_EQ(m_activation.activate(), 1);
  EXPECT_EQ(m_activation.activate(), 1);
  EXPECT_EQ(m_activation.shutdownForUpdate(), 1);
  test::drainEvents();
  EXPECT_EQ(m_received, (std::vector<std::string>{"activate", "activate", "shutdownForUpdate"}));
  // The activations above were already sent on, so nothing is left for another "ready" to report.
  EXPECT_FALSE(ready());
}

// An end request made early is kept, unlike shutdownForUpdate, and a second one adds nothing. The
// callback is the way out when the application cannot take the request, so it must stay unused
// here.
TEST_F(WindowActivationTest, EndRequestWaitsForReadyAndIsSentOnce) {
  int endedNow = 0;
  m_activation.shutdown("terminated", [&] { ++endedNow; });
  m_activation.shutdown("hung up", [&] { ++endedNow; });
  test::drainEvents();
  EXPECT_TRUE(m_received.empty()) << "the application does not listen before ready";
  EXPECT_FALSE(ready());
  ASSERT_TRUE(test::waitUntil([&] { return !m_received.empty(); }));
  // Drained once more after the first call arrived, so that a second one would show up in the
  // list.
  test::drainEvents();
  EXPECT_EQ(m_received, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(endedNow, 0) << "the application took it";
}

TEST_F(WindowActivationTest, EndRequestTheApplicationCannotTakeEndsTheProgram) {
  // Replaces the recording handler with one that answers each call with an error. The "ready" call
  // below still works, since it travels the other way and the host answers it.
  m_app.setMethodCallHandler([](const MethodCall&, std::unique_ptr<MethodResult> result) {
    result->error("window_activation", "no ordered shut-down here");
  });
  ASSERT_FALSE(ready());
  int endedNow = 0;
  m_activation.shutdown("session ended", [&] { ++endedNow; });
  // The error comes back as a reply some time later, and only then does the callback run, so the
  // test waits for it.
  ASSERT_TRUE(test::waitUntil([&] { return endedNow == 1; }));
}

// "activate" is a call from host to application; sent in the other direction it has no handler and
// get() throws.
TEST_F(WindowActivationTest, OtherMethodsAreNotImplemented) {
  auto reply = m_app.invokeMethod("activate");
  ASSERT_TRUE(test::settle(reply));
  EXPECT_THROW(reply.get(), engine::ChannelNotImplemented);
}

// Records what reaches the guard. `failure` decides the outcome of both enable() and
// grantCoreAsync(), with empty meaning success, and helperCode is what setSharingHelper() returns.
class FakeGuard final : public UdpGuard {
 public:
  std::optional<std::string> enable(const std::string& corePath, const std::string& device,
                                    bool blockAll) override {
    enabled.push_back({corePath, device, blockAll});
    return failure;
  }
  void disable() override { ++disables; }
  bool isTunReady(const std::string& device) override {
    asked.push_back(device);
    // Ready for one adapter name alone, so a test can see that the name in the call is the one
    // asked about.
    return device == "Zelk";
  }
  std::uint32_t setSharingHelper(const std::string& path) override {
    helpers.push_back(path);
    return helperCode;
  }
  // Calls `done` before returning, so the reply is there as soon as the handler is finished.
  void grantCoreAsync(const std::string& corePath, EnableDone done) override {
    grants.push_back(corePath);
    done(failure);
  }

  struct Enable {
    std::string corePath, device;
    bool blockAll;
    // Lets a test compare whole lists of recorded calls at once.
    bool operator==(const Enable&) const = default;
  };
  std::vector<Enable> enabled;
  std::vector<std::string> asked;
  std::vector<std::string> helpers;
  std::vector<std::string> grants;
  std::optional<std::string> failure;
  std::uint32_t helperCode = 0;
  int disables = 0;
};

// The rule behind the table: the core path must be non-empty valid UTF-8, and there must be either
// a device or blockAll set to true. A blockAll of integer 1 counts as false, so without a device
// that call is refused.
TEST(TunGuardChannel, EnableArguments) {
  struct Case {
    const char* name;
    ChannelValue arguments;
    bool accepted;
    FakeGuard::Enable expected;
  };
  const Case cases[] = {
      {"core and device", ChannelMap{{"corePath", "/c"}, {"device", "Zelk"}}, true, {"/c", "Zelk", false}},
      {"block all without device",
       ChannelMap{{"corePath", "/c"}, {"blockAll", true}},
       true,
       {"/c", "", true}},
      {"blockAll not a bool counts as false",
       ChannelMap{{"corePath", "/c"}, {"blockAll", std::int32_t{1}}},
       false,
       {}},
      {"empty core path", ChannelMap{{"corePath", ""}, {"device", "Zelk"}, {"blockAll", true}}, false, {}},
      {"device missing", ChannelMap{{"corePath", "/c"}}, false, {}},
      {"core path not valid utf8", ChannelMap{{"corePath", "\xFF"}, {"device", "Zelk"}}, false, {}},
      {"arguments not a map", ChannelList{"/c", "Zelk"}, false, {}},
  };
  for (const auto& c : cases) {
    // A new guard for each case, so a recorded call can only come from that case.
    FakeGuard guard;
    const MethodReply reply =
        answer([&](auto& call, auto result) { handleTunGuardCall(guard, call, std::move(result)); },
               {"enable", c.arguments});
    if (c.accepted) {
      EXPECT_EQ(reply.kind, MethodReply::Kind::Success) << c.name;
      EXPECT_TRUE(reply.value.isNull()) << c.name;
      EXPECT_EQ(guard.enabled, std::vector<FakeGuard::Enable>{c.expected}) << c.name;
    } else {
      SCOPED_TRACE(c.name);
      expectError(reply, "tun_guard_arguments", "Missing TUN adapter or core path");
      // The arguments are checked before the guard is touched, so a refused call leaves no trace
      // in it.
      EXPECT_TRUE(guard.enabled.empty());
    }
  }
}

TEST(TunGuardChannel, FailureReadinessAndDisable) {
  FakeGuard guard;
  const auto handle = [&](auto& call, auto result) { handleTunGuardCall(guard, call, std::move(result)); };
  // The guard's own text becomes the error message unchanged; just the code is added by the
  // handler.
  guard.failure = "UDP protection is not available on this system";
  expectError(answer(handle, {"enable", ChannelMap{{"corePath", "/c"}, {"device", "Zelk"}}}),
              "tun_guard_failed", "UDP protection is not available on this system");

  EXPECT_EQ(answer(handle, {"isTunReady", ChannelMap{{"device", "Zelk"}}}).value, ChannelValue(true));
  EXPECT_EQ(answer(handle, {"isTunReady", ChannelMap{{"device", "other"}}}).value, ChannelValue(false));
  // A call without a map is answered with false and not with an error.
  EXPECT_EQ(answer(handle, {"isTunReady", ChannelValue()}).value, ChannelValue(false));

  const MethodReply disabled = answer(handle, {"disable", ChannelValue()});
  EXPECT_EQ(disabled.kind, MethodReply::Kind::Success);
  EXPECT_TRUE(disabled.value.isNull());
  EXPECT_EQ(guard.disables, 1);
  EXPECT_EQ(answer(handle, {"unknown", ChannelValue()}).kind, MethodReply::Kind::NotImplemented);
}

TEST(TunGuardChannel, CoreGrantGoesToTheGuardWithItsPath) {
  FakeGuard guard;
  const auto handle = [&](auto& call, auto result) { handleTunGuardCall(guard, call, std::move(result)); };
  EXPECT_EQ(answer(handle, {"grantCore", ChannelMap{{"corePath", "/opt/core"}}}).kind,
            MethodReply::Kind::Success);
  // An empty path, a missing one and one that is not valid UTF-8 get the same refusal, and none of
  // them reaches the guard, as the list of grants below shows.
  for (const ChannelValue& refused : {ChannelValue(ChannelMap{{"corePath", ""}}), ChannelValue(ChannelMap{}),
                                      ChannelValue(ChannelMap{{"corePath", "\xFF"}})}) {
    expectError(answer(handle, {"grantCore", refused}), "tun_guard_arguments",
                "Missing TUN adapter or core path");
  }
  EXPECT_EQ(guard.grants, std::vector<std::string>{"/opt/core"});
  guard.failure = "the core is not a file root alone may change: /opt/core";
  expectError(answer(handle, {"grantCore", ChannelMap{{"corePath", "/opt/core"}}}), "tun_guard_failed",
              "the core is not a file root alone may change: /opt/core");
  EXPECT_EQ(answer(handle, {"revokeCore", ChannelValue()}).kind, MethodReply::Kind::Success);

  // A guard with nothing to grant says so; there is nothing to take back.
  struct PlainGuard final : UdpGuard {
    // Overrides the four functions a guard has to provide and leaves grantCoreAsync() to the base
    // class, whose answer is the unsupported message.
    std::optional<std::string> enable(const std::string&, const std::string&, bool) override { return {}; }
    void disable() override {}
    bool isTunReady(const std::string&) override { return false; }
    std::uint32_t setSharingHelper(const std::string&) override { return 0; }
  } plain;
  const auto handlePlain = [&](auto& call, auto result) {
    handleTunGuardCall(plain, call, std::move(result));
  };
  expectError(answer(handlePlain, {"grantCore", ChannelMap{{"corePath", "/opt/core"}}}), "tun_guard_failed",
              UdpGuard::kCoreGrantUnsupportedMessage);
  EXPECT_EQ(answer(handlePlain, {"revokeCore", ChannelValue()}).kind, MethodReply::Kind::Success);
}

// Records the process ids it is given. A `code` of 0 means success; any other value ends up in the
// error message.
class FakeJob final : public ProcessJob {
 public:
  std::uint32_t watch(std::int32_t pid) override {
    watched.push_back(pid);
    return code;
  }
  std::vector<std::int32_t> watched;
  std::uint32_t code = 0;
};

class FakeSharingSystem final : public SharingSystem {
 public:
  std::optional<bool> backgroundServiceInstalled() override { return installed; }
  ChannelMap physicalNetwork() override { return network; }
  // Three answers are possible: installed, not installed, and empty when the state could not be
  // found out.
  std::optional<bool> installed = false;
  ChannelMap network;
};

// The sharing channel's services, all fakes.
struct SharingFixture {
  FakeJob job;
  FakeGuard guard;
  FakeSharingSystem system;
  // Built from the three fakes above, so it has to stay below them. Tests change the fakes between
  // calls to steer the next answer.
  NetworkSharingServices services{job, guard, system, "/z/zelk-share"};
  MethodReply call(std::string method, ChannelValue arguments) {
    return answer([&](auto& c, auto result) { handleNetworkSharingCall(services, c, std::move(result)); },
                  {std::move(method), std::move(arguments)});
  }
};

TEST(NetworkSharingChannel, WatchProcessTakesOnlyPositive32BitIntegers) {
  struct Case {
    const char* name;
    ChannelValue argument;
  };
  // The type decides, not just the value: 42 would fit in 32 bits, but as a 64-bit integer it is
  // refused like the string and the double.
  const Case refused[] = {
      {"zero", std::int32_t{0}},
      {"negative", std::int32_t{-5}},
      {"64-bit integer", std::int64_t{42}},
      {"string", "42"},
      {"double", 42.0},
      {"null", ChannelValue()},
  };
  for (const auto& c : refused) {
    SharingFixture f;
    SCOPED_TRACE(c.name);
    // Refused arguments are reported with the number 87 after the prefix, in the same form as a
    // code from the job itself.
    expectError(f.call("watchProcess", c.argument), "network_sharing",
                std::string(kNetworkSharingFailedPrefix) + "87");
    EXPECT_TRUE(f.job.watched.empty());
  }

  SharingFixture f;
  const MethodReply ok = f.call("watchProcess", std::int32_t{4242});
  EXPECT_EQ(ok.kind, MethodReply::Kind::Success);
  EXPECT_TRUE(ok.value.isNull());
  EXPECT_EQ(f.job.watched, std::vector<std::int32_t>{4242});
  f.job.code = 3;  // the process is gone
  // The job's own code goes into the message as it is, so 3 gives the prefix followed by "3". The
  // id 7 was a proper argument and did reach the job.
  expectError(f.call("watchProcess", std::int32_t{7}), "network_sharing",
              std::string(kNetworkSharingFailedPrefix) + "3");
}

#ifndef _WIN32
// Built on other systems alone, where an error text that speaks of Windows would mislead the user.
TEST(HostErrorTexts, NameNoOtherSystem) {
  for (const char* text : {kNetworkSharingFailedPrefix, kPowerRequestFailedPrefix}) {
    EXPECT_EQ(std::string(text).find("Windows"), std::string::npos) << text;
  }
}
#endif

TEST(NetworkSharingChannel, SetEnabledNamesTheSharingHelper) {
  SharingFixture f;
  EXPECT_EQ(f.call("setEnabled", true).kind, MethodReply::Kind::Success);
  EXPECT_EQ(f.call("setEnabled", false).kind, MethodReply::Kind::Success);
  // Switching on hands the guard the helper's path from the services; switching off hands it an
  // empty path, so one guard function covers both.
  EXPECT_EQ(f.guard.helpers, (std::vector<std::string>{"/z/zelk-share", ""}));
  expectError(f.call("setEnabled", "yes"), "network_sharing",
              std::string(kNetworkSharingFailedPrefix) + "87");
  f.guard.helperCode = 5;
  expectError(f.call("setEnabled", true), "network_sharing", std::string(kNetworkSharingFailedPrefix) + "5");
  EXPECT_EQ(f.call("unknown", ChannelValue()).kind, MethodReply::Kind::NotImplemented);
}

TEST(NetworkSharingChannel, ServiceStatusAndPhysicalNetwork) {
  SharingFixture f;
  EXPECT_EQ(f.call("backgroundServiceInstalled", ChannelValue()).value, ChannelValue(false));
  f.system.installed = true;
  EXPECT_EQ(f.call("backgroundServiceInstalled", ChannelValue()).value, ChannelValue(true));
  // Not knowing is an error and must not be reported as "not installed".
  f.system.installed = std::nullopt;
  expectError(f.call("backgroundServiceInstalled", ChannelValue()), "service_status_failed",
              "Cannot inspect the background service");

  // With no network to describe the reply is an empty map, not null.
  EXPECT_EQ(f.call("physicalNetwork", ChannelValue()).value, ChannelValue(ChannelMap{}));
  f.system.network =
      ChannelMap{{"name", "eth0"}, {"signature", "eth0|10.0.0.1"}, {"ipv4", true}, {"ipv6", false}};
  EXPECT_EQ(f.call("physicalNetwork", ChannelValue()).value, ChannelValue(f.system.network));
}

// Answers a request at once with `code`, or keeps it in `pending` when answerLater is set, so a
// test can act while a request is still open.
class FakePowerBackend final : public PowerRequestBackend {
 public:
  void acquire(Done done) override {
    ++acquires;
    if (answerLater) {
      pending.push_back(std::move(done));
      return;
    }
    done(code);
  }
  void release() override { ++releases; }
  // Answers the requests held back by `answerLater`, as logind's reply does.
  void answer(std::uint32_t with) {
    // Taken out of the member before the callbacks run, so a callback that asks again adds to a
    // fresh list and not to the one being walked.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& done : waiting) done(with);
  }
  int acquires = 0;
  int releases = 0;
  std::uint32_t code = 0;
  bool answerLater = false;
  std::vector<Done> pending;
};

TEST(NetworkPowerChannel, HoldsOneRequestAndReleasesIt) {
  FakePowerBackend backend;
  PowerRequestKeeper keeper(backend);
  const auto handle = [&](auto& call, auto result) {
    handleNetworkPowerCall(keeper, call, std::move(result));
  };

  EXPECT_EQ(answer(handle, {"setNeeded", false}).kind, MethodReply::Kind::Success) << "false while released";
  // Nothing was held, so switching off succeeds without a release that has no matching acquire.
  EXPECT_EQ(backend.releases, 0);
  EXPECT_EQ(answer(handle, {"setNeeded", true}).kind, MethodReply::Kind::Success);
  EXPECT_EQ(answer(handle, {"setNeeded", true}).kind, MethodReply::Kind::Success);
  EXPECT_EQ(backend.acquires, 1) << "a second true keeps the one request";
  EXPECT_TRUE(answer(handle, {"setNeeded", false}).value.isNull());
  EXPECT_EQ(backend.releases, 1);
  EXPECT_FALSE(keeper.isHeld());
}

// A wrong type never gets as far as the backend: a text "true", an integer 1 and null are refused,
// and acquires stays 0.
TEST(NetworkPowerChannel, FailuresAndBadArguments) {
  FakePowerBackend backend;
  PowerRequestKeeper keeper(backend);
  const auto handle = [&](auto& call, auto result) {
    handleNetworkPowerCall(keeper, call, std::move(result));
  };
  for (const ChannelValue& bad : {ChannelValue("true"), ChannelValue(std::int32_t{1}), ChannelValue()}) {
    expectError(answer(handle, {"setNeeded", bad}), "power_arguments", "Expected a boolean");
  }
  EXPECT_EQ(backend.acquires, 0);

  backend.code = 111;
  expectError(answer(handle, {"setNeeded", true}), "power_request",
              std::string(kPowerRequestFailedPrefix) + "111");
  // A failed request must not count as held, or the next true would be taken as already granted
  // and the system never asked again.
  EXPECT_FALSE(keeper.isHeld());
  backend.code = 0;
  EXPECT_EQ(answer(handle, {"setNeeded", true}).kind, MethodReply::Kind::Success)
      << "a failure leaves nothing held";
  // One for the failed attempt and one for the attempt that followed it.
  EXPECT_EQ(backend.acquires, 2);
  EXPECT_EQ(answer(handle, {"other", ChannelValue()}).kind, MethodReply::Kind::NotImplemented);
}

// The request goes to the system without blocking: the reply to the app waits
// for the answer, a second ask joins the one on its way, and a request turned
// off meanwhile is released as soon as it is granted.
TEST(NetworkPowerChannel, ARequestOnItsWayIsJoinedOrReleasedWhenGranted) {
  FakePowerBackend backend;
  backend.answerLater = true;
  PowerRequestKeeper keeper(backend);
  std::vector<MethodReply> replies;
  // Collects replies as they arrive and does not wait for them, so a call may return with its
  // reply still open.
  const auto handle = [&](const char* method, ChannelValue argument) {
    handleNetworkPowerCall(
        keeper, MethodCall{method, std::move(argument)},
        std::make_unique<MethodResult>(method, [&](MethodReply r) { replies.push_back(r); }));
  };

  handle("setNeeded", true);
  handle("setNeeded", true);
  EXPECT_TRUE(replies.empty()) << "no reply before the system answers";
  EXPECT_EQ(backend.acquires, 1);
  // One answer from the system serves both waiting calls, hence two replies for a single acquire.
  backend.answer(0);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind, MethodReply::Kind::Success);
  EXPECT_TRUE(keeper.isHeld());

  // Gives back the granted request, which is the first release, and its reply is cleared away so
  // the counts below start from zero.
  handle("setNeeded", false);
  replies.clear();
  handle("setNeeded", true);
  handle("setNeeded", false);
  // The one reply belongs to the false; the true before it is still waiting for the system.
  EXPECT_EQ(replies.size(), 1u) << "turning it off answers at once";
  backend.answer(0);
  // The first release came from the ordinary switch-off earlier, the second from this late grant.
  // Without it the system would go on holding a request nobody wants.
  EXPECT_EQ(backend.releases, 2) << "granted after it was turned off: released at once";
  EXPECT_FALSE(keeper.isHeld());
  // The overtaken true gets its reply as well, so the application is not left waiting for it.
  ASSERT_EQ(replies.size(), 2u);

  handle("setNeeded", true);
  backend.answer(111);
  EXPECT_EQ(replies.back().kind, MethodReply::Kind::Error);
  EXPECT_FALSE(keeper.isHeld());
  // After a failure nothing is held and nothing is on its way, so a later true can start a new
  // request.
  EXPECT_FALSE(keeper.isAcquiring());
}

// The inner scope ends the keeper while the request is held, so the release can only come from its
// destructor. The backend is declared outside because it has to outlive the keeper.
TEST(NetworkPowerChannel, KeeperReleasesOnDestruction) {
  FakePowerBackend backend;
  {
    PowerRequestKeeper keeper(backend);
    keeper.setNeeded(true);
  }
  EXPECT_EQ(backend.releases, 1);
}

// Waits for a client's reply and returns its value (or throws its error).
template <typename T>
T reply(SharedResult<T> result) {
  EXPECT_TRUE(test::settle(result));
  return result.get();
}

// The application's own clients against the host's handlers, linked as in
// the real program: every argument kind the app sends must be one the host
// accepts.
class AppHostSeams : public ::testing::Test {
 protected:
  // Puts the three handlers on the host end; the tests use the application end alone. The handlers
  // capture this fixture and work on its fakes.
  AppHostSeams() {
    engine::LinkedMessenger::link(m_host, m_app);
    m_sharing.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      handleNetworkSharingCall(m_sharingServices.services, call, std::move(result));
    });
    m_tun.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      handleTunGuardCall(m_sharingServices.guard, call, std::move(result));
    });
    m_power.setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      handleNetworkPowerCall(m_keeper, call, std::move(result));
    });
  }

  // The order matters: the channels come last, so they are destroyed before the keeper, the fakes
  // and the messengers that they use.
  engine::LinkedMessenger m_host;
  engine::LinkedMessenger m_app;
  SharingFixture m_sharingServices;
  FakePowerBackend m_backend;
  PowerRequestKeeper m_keeper{m_backend};
  engine::MethodChannel m_sharing{m_host, std::string(engine::kNetworkSharingChannel)};
  engine::MethodChannel m_tun{m_host, std::string(engine::kTunGuardChannel)};
  engine::MethodChannel m_power{m_host, std::string(engine::kNetworkPowerChannel)};
};

TEST_F(AppHostSeams, CoreProcessIdReachesTheHostsJob) {
  // The client takes a 64-bit id, but the host's handler refuses 64-bit integers, so this passes
  // only if the client sends the id as a 32-bit one.
  const WatchProcessFn watch = hostProcessWatcher(m_app);
  ASSERT_NO_THROW(test::await(watch(qint64{31337})));
  EXPECT_EQ(m_sharingServices.job.watched, std::vector<std::int32_t>{31337});
  // The largest id Linux hands out still fits.
  ASSERT_NO_THROW(test::await(watch(qint64{4194304})));
  EXPECT_EQ(m_sharingServices.job.watched.back(), 4194304);
}

TEST_F(AppHostSeams, GuardAndPowerClientsAreUnderstood) {
  WindowsTunGuard guard(m_app);
  ASSERT_NO_THROW(reply(guard.enable(QStringLiteral("/opt/zelk/mihomo"), QStringLiteral("Zelk"))));
  // Arrives at the host as the same "enable" call, with no device and blockAll true, which is why
  // two entries are expected below.
  ASSERT_NO_THROW(reply(guard.protectAll(QStringLiteral("/opt/zelk/mihomo"))));
  EXPECT_TRUE(reply(guard.isTunReady(QStringLiteral("Zelk"))));
  ASSERT_NO_THROW(reply(guard.disable()));
  const std::vector<FakeGuard::Enable> expected{{"/opt/zelk/mihomo", "Zelk", false},
                                                {"/opt/zelk/mihomo", "", true}};
  // Paths and names must come through unchanged, in the order the client made the calls.
  EXPECT_EQ(m_sharingServices.guard.enabled, expected);
  EXPECT_EQ(m_sharingServices.guard.disables, 1);

  const NetworkPowerKeeper::Apply power = NetworkPowerKeeper::hostChannel(m_app);
  ASSERT_NO_THROW(reply(power(true)));
  ASSERT_NO_THROW(reply(power(false)));
  // True and then false make one acquire and one release, so both values reached the keeper as
  // real booleans and not as something the handler refuses.
  EXPECT_EQ(m_backend.acquires, 1);
  EXPECT_EQ(m_backend.releases, 1);
}

}  // namespace
}  // namespace zelk::host
