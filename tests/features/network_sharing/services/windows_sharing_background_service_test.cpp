#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/base/fake_clock.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/network_sharing/services/windows_sharing_background_service.h"
#include "features/network_sharing/state/network_sharing_service.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

const char* kGenericServiceText =
    "The background service operation failed or authorization was cancelled. Check the service and retry.";
const char* kAdminText = "Install Zelk in Program Files as administrator to enable its background service.";
const char* kMissingText = "The background service is missing. Install the complete Windows package.";
const char* kSharingFailed = "Network sharing failed. Please retry.";

class BackgroundServiceTest : public ::testing::Test {
 protected:
  // The tool: a shell script with the given body.
  QString tool(const QByteArray& body) {
    const QString path = m_folder.filePath(QStringLiteral("tool-%1").arg(++m_tools));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  WindowsSharingBackgroundService client(const QString& executable) {
    return WindowsSharingBackgroundService(
        [this](const std::string& method, engine::ChannelValue) {
          hostCalls.push_back(method);
          if (!hostInstalled) {
            return SharedResult<engine::ChannelValue>::failed(
                std::make_exception_ptr(std::runtime_error("service_status_failed")));
          }
          return SharedResult<engine::ChannelValue>::completed(engine::ChannelValue(*hostInstalled));
        },
        clock, executable);
  }
  // The outcome of a call: the reply, or the user text of its failure.
  std::variant<nlohmann::ordered_json, QString> outcome(SharedResult<nlohmann::ordered_json> result) {
    EXPECT_TRUE(test::settle(result));
    if (result.isFailed()) return NetworkSharingService::_message(result.error());
    return result.get();
  }

  FakeClock clock;
  std::optional<bool> hostInstalled = false;
  std::vector<std::string> hostCalls;
  QTemporaryDir m_folder;
  int m_tools = 0;
};

using Reply = std::variant<nlohmann::ordered_json, QString>;

TEST_F(BackgroundServiceTest, RepliesAndFailuresPerExitAndOutput) {
  struct Case {
    const char* name;
    QByteArray body;
    Reply expected;
  } cases[] = {
      {"object", R"(echo '{"installed":true,"nodes":[]}')",
       nlohmann::ordered_json{{"installed", true}, {"nodes", nlohmann::ordered_json::array()}}},
      {"empty output", "exit 0", nlohmann::ordered_json::object()},
      {"blank output", "echo '  '", nlohmann::ordered_json::object()},
      {"error null", R"(echo '{"error":null,"installed":true}')",
       nlohmann::ordered_json{{"error", nullptr}, {"installed", true}}},
      {"exit code", "exit 3", QString(kGenericServiceText)},
      {"exit code with a reply", R"(echo '{"installed":true}'; exit 1)", QString(kGenericServiceText)},
      {"admin", R"(echo '{"error":"ADMIN_INSTALL_REQUIRED"}')", QString(kAdminText)},
      {"admin on failure", R"(echo '{"error":"ADMIN_INSTALL_REQUIRED"}'; exit 5)", QString(kAdminText)},
      {"other error", R"(echo '{"error":"DENIED"}')", QString(kGenericServiceText)},
      {"error object", R"(echo '{"error":{"code":1}}')", QString(kGenericServiceText)},
      {"an array", "echo '[1,2]'", QString(kSharingFailed)},
      {"a string", "echo '\"ok\"'", QString(kSharingFailed)},
      {"killed", "kill -9 $$", QString(kGenericServiceText)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(client(tool(c.body)).status()), c.expected) << c.name;
  }
  // Output that is not JSON fails with the reader's own text.
  const Reply garbage = outcome(client(tool("echo 'not json'")).status());
  ASSERT_TRUE(std::holds_alternative<QString>(garbage));
  EXPECT_TRUE(std::get<QString>(garbage).contains(QStringLiteral("parse error")))
      << std::get<QString>(garbage).toStdString();
}

TEST_F(BackgroundServiceTest, SendsTheVerbAndTheConfigurationOnStandardInput) {
  const QString seen = m_folder.filePath(QStringLiteral("seen"));
  const QString script = tool(QStringLiteral("echo \"$#:$1\" > '%1'; cat >> '%1'").arg(seen).toUtf8());
  const nlohmann::ordered_json settings = {{"deviceId", "d"}, {"enabled", true}, {"servers", {"a"}}};
  SharedResult<> configured = client(script).configure(settings);
  ASSERT_TRUE(test::settle(configured));
  EXPECT_FALSE(configured.isFailed());
  QFile file(seen);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray(R"(1:configure
{"deviceId":"d","enabled":true,"servers":["a"]})"));

  // Verbs without input get an empty, closed standard input.
  SharedResult<> removed = client(script).remove();
  ASSERT_TRUE(test::settle(removed));
  file.seek(0);
  EXPECT_EQ(file.readAll(), QByteArray("1:remove\n"));
}

TEST_F(BackgroundServiceTest, AToolThatTalksTooMuchIsStopped) {
  // 2 MiB of output, then it would wait for ever.
  const QString script = tool("head -c 2097152 /dev/zero | tr '\\0' 'x'; exec sleep 600");
  const Reply reply = outcome(client(script).status());
  EXPECT_EQ(reply, Reply(QString(kSharingFailed)));
}

TEST_F(BackgroundServiceTest, AToolThatNeverEndsTimesOutPerVerb) {
  const QString pidFile = m_folder.filePath(QStringLiteral("pid"));
  const QString script = tool(QStringLiteral("echo $$ > '%1'; exec sleep 600").arg(pidFile).toUtf8());
  struct Case {
    const char* verb;
    Millis limit;
  } cases[] = {{"status", Millis(35'000)}, {"configure", Millis(35'000)}, {"install", Millis(190'000)}};
  for (const Case& c : cases) {
    QFile::remove(pidFile);
    WindowsSharingBackgroundService service = client(script);
    SharedResult<nlohmann::ordered_json> call = service._call(QString::fromUtf8(c.verb));
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(pidFile) && clock.activeTimers() > 0; }))
        << c.verb;
    clock.advance(c.limit - Millis(1));
    test::drainEvents();
    EXPECT_FALSE(call.isDone()) << c.verb;
    clock.advance(Millis(1));
    ASSERT_TRUE(test::settle(call)) << c.verb;
    EXPECT_EQ(NetworkSharingService::_message(call.error()), QString(kSharingFailed)) << c.verb;
  }
}

TEST_F(BackgroundServiceTest, WithoutTheTool) {
  const QString absent = m_folder.filePath(QStringLiteral("absent"));
  struct Case {
    const char* name;
    const char* verb;
    std::optional<bool> installed;
    Reply expected;
  } cases[] = {
      // Here, off Windows, the background service is not supported at all.
      {"status, none installed", "status", false,
       nlohmann::ordered_json{{"installed", false}, {"supported", false}}},
      {"status, installed", "status", true, QString(kMissingText)},
      {"status, the host cannot tell", "status", std::nullopt, QString(kSharingFailed)},
      {"remove, none installed", "remove", false, nlohmann::ordered_json::object()},
      {"remove, installed", "remove", true, QString(kMissingText)},
      {"install", "install", false, QString(kMissingText)},
      {"configure", "configure", false, QString(kMissingText)},
  };
  for (const Case& c : cases) {
    hostInstalled = c.installed;
    hostCalls.clear();
    EXPECT_EQ(outcome(client(absent)._call(QString::fromUtf8(c.verb))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelk
