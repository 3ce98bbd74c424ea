#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "platform/tun_guard/windows_tun_guard.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using engine::ChannelValue;

struct HostSide {
  engine::LinkedMessenger host;
  engine::LinkedMessenger app;
  std::unique_ptr<engine::MethodChannel> channel;
  QList<engine::MethodCall> calls;
  std::function<void(engine::MethodResult&)> answer = [](engine::MethodResult& r) { r.success(); };
  HostSide() {
    engine::LinkedMessenger::link(host, app);
    channel = std::make_unique<engine::MethodChannel>(host, std::string(engine::kTunGuardChannel));
    channel->setMethodCallHandler(
        [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
          calls.append(call);
          answer(*r);
        });
  }
};

TEST(WindowsTunGuardTest, CallsCarryTheirArguments) {
  HostSide side;
  WindowsTunGuard guard(side.app);
  test::settle(guard.enable(QStringLiteral("C:/core.exe"), QStringLiteral("Zelk")));
  test::settle(guard.protectAll(QStringLiteral("C:/core.exe")));
  test::settle(guard.disable());
  test::settle(guard.grantCore(QStringLiteral("/usr/lib/zelk/mihomo")));
  test::settle(guard.revokeCore());
  ASSERT_EQ(side.calls.size(), 5);
  EXPECT_EQ(side.calls[0].method, "enable");
  EXPECT_EQ(side.calls[0].arguments,
            ChannelValue(engine::ChannelMap{{"corePath", "C:/core.exe"}, {"device", "Zelk"}}));
  EXPECT_EQ(side.calls[1].arguments, ChannelValue(engine::ChannelMap{
                                         {"corePath", "C:/core.exe"}, {"device", ""}, {"blockAll", true}}));
  EXPECT_EQ(side.calls[2].method, "disable");
  EXPECT_TRUE(side.calls[2].arguments.isNull());
  EXPECT_EQ(side.calls[3].method, "grantCore");
  EXPECT_EQ(side.calls[3].arguments, ChannelValue(engine::ChannelMap{{"corePath", "/usr/lib/zelk/mihomo"}}));
  EXPECT_EQ(side.calls[4].method, "revokeCore");
  EXPECT_TRUE(side.calls[4].arguments.isNull());
}

TEST(WindowsTunGuardTest, TunReadyReplies) {
  struct Case {
    const char* name;
    std::function<void(engine::MethodResult&)> answer;
    bool expected;
  };
  const Case cases[] = {
      {"true", [](engine::MethodResult& r) { r.success(true); }, true},
      {"false", [](engine::MethodResult& r) { r.success(false); }, false},
      {"no value", [](engine::MethodResult& r) { r.success(); }, false},
      {"not a boolean", [](engine::MethodResult& r) { r.success("yes"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSide side;
    side.answer = c.answer;
    WindowsTunGuard guard(side.app);
    auto ready = guard.isTunReady(QStringLiteral("Zelk"));
    ASSERT_TRUE(test::settle(ready));
    EXPECT_EQ(ready.get(), c.expected);
    EXPECT_EQ(side.calls[0].arguments, ChannelValue(engine::ChannelMap{{"device", "Zelk"}}));
  }
}

TEST(WindowsTunGuardTest, HostErrorsReachTheCallerUnchanged) {
  HostSide side;
  side.answer = [](engine::MethodResult& r) {
    r.error("tun_guard_failed", "Windows UDP protection failed: 5");
  };
  WindowsTunGuard guard(side.app);
  auto enabled = guard.enable(QStringLiteral("C:/core.exe"), QStringLiteral("Zelk"));
  ASSERT_TRUE(test::settle(enabled));
  try {
    enabled.get();
    FAIL();
  } catch (const engine::ChannelError& e) {
    EXPECT_EQ(e.code(), "tun_guard_failed");
    EXPECT_EQ(e.message(), "Windows UDP protection failed: 5");
  }
}

TEST(WindowsTunGuardTest, GuardFailuresReadInTheUsersLanguage) {
  struct Case {
    const char* language;
    std::string hostMessage;
    std::string expected;
  };
  const Case cases[] = {
#ifdef Q_OS_WIN
      {"zh", "The administrator prompt for the firewall guard was refused",
       "防火墙保护的管理员授权请求已被拒绝"},
#else
      // On Linux the prompt was polkit's, and it is named so.
      {"zh", "The administrator prompt for the firewall guard was refused", "防火墙保护的密码验证已取消"},
      {"en", "The administrator prompt for the firewall guard was refused",
       "The password prompt for the firewall guard was cancelled"},
#endif
      // The detail after a known opening stays as the host wrote it.
      {"de", "Firewall guard failed: nft failed (exit 1): Error: No such file",
       "Firewall-Schutz fehlgeschlagen: nft failed (exit 1): Error: No such file"},
      {"ar", "The firewall guard helper is missing: /opt/zelk/zelk-guard-helper",
       "برنامج مساعد حماية جدار الحماية مفقود: /opt/zelk/zelk-guard-helper"},
      {"en", "The firewall guard did not answer", "The firewall guard did not answer"},
      // Only a whole known text, or a known opening, is replaced.
      {"zh", "The firewall guard did not answer in time", "The firewall guard did not answer in time"},
      {"zh", "Windows UDP protection failed: 5", "Windows UDP protection failed: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostMessage + " / " + c.language);
    AppI18n::setActiveLanguage(QString::fromLatin1(c.language));
    HostSide side;
    side.answer = [&c](engine::MethodResult& r) { r.error("tun_guard_failed", c.hostMessage); };
    WindowsTunGuard guard(side.app);
    auto enabled = guard.protectAll(QStringLiteral("/core"));
    ASSERT_TRUE(test::settle(enabled));
    try {
      enabled.get();
      ADD_FAILURE() << "no error";
    } catch (const engine::ChannelError& e) {
      EXPECT_EQ(e.code(), "tun_guard_failed");
      EXPECT_EQ(e.message(), c.expected);
    }
  }
  AppI18n::setActiveLanguage(QStringLiteral("en"));
}

}  // namespace
}  // namespace zelk
