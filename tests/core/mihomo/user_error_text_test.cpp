/*
 * Checks the wording a user sees when connecting fails. A failure arrives either as an exception,
 * which userErrorText reads, or as the text errorText made of it, which userFailureText reads;
 * logFailureText takes such a text too but keeps its class name and cause. All of them answer in
 * the active language, which is shared through AppI18n, so the tests set it before asking and the
 * fixture puts it back to English.
 */
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/api/api_exception.h"
#include "core/base/error_text.h"
#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/user_error_text.h"
#include "core/storage/box_error.h"
#include "core/text/format_error.h"

namespace zelk {
namespace {

// One failure and its exact wording in both languages. The error is a function, so the exception
// is built while the test runs and not when the table is initialised.
struct Case {
  const char* name;
  std::function<std::exception_ptr()> error;
  const char* english;
  const char* chinese;
};

// E is named by the caller and A is deduced. The arguments are captured by value because the
// returned function runs long after this call has ended, and each run builds a new E from them.
template <typename E, typename... A>
std::function<std::exception_ptr()> raise(A... args) {
  return [=] { return std::make_exception_ptr(E(args...)); };
}

// Only the fatal line matters here: the info line is dropped, and what follows "Parse config
// error: " becomes the detail shown to the user.
const QString kParseLog = QStringLiteral(
    "time=\"2026-12-16T01:00:00Z\" level=info msg=\"Start initial configuration in progress\"\n"
    "time=\"2026-12-16T01:00:00Z\" level=fatal msg=\"Parse config error: proxies[0]: HK: dial "
    "fail.invalid\"");
// The error line comes before an info line, so taking the last line would show "bye". The quotes
// around geo.dat are escaped once for C++ and once for the log format, and the reader has to undo
// the latter to show "geo.dat" in plain quotes.
const QString kExitLog = QStringLiteral(
    "time=\"2026-12-16T01:00:00Z\" level=error msg=\"open \\\"geo.dat\\\": no such file\"\n"
    "time=\"2026-12-16T01:00:00Z\" level=info msg=\"bye\"");

// Every kind of error the connect path can raise, as the user reads it.
const Case kCases[] = {
    {"core exited (health)", [] { return std::make_exception_ptr(ConnectionHealthException::coreExited()); },
     "The proxy core stopped unexpectedly", "代理内核意外退出"},
    {"egress failed", [] { return std::make_exception_ptr(ConnectionEgressException()); },
     "No traffic gets through the selected node", "代理出口检测失败"},
    {"proxy taken over",
     [] { return std::make_exception_ptr(ConnectionHealthException::systemProxyTakenOver()); },
     "Another program changed the system proxy. Close the conflicting proxy and reconnect.",
     "系统代理已被其他程序修改，请关闭冲突的代理后重新连接"},
    {"core missing", raise<MihomoUnavailableException>(MihomoUnavailableException::coreMissing()),
     "The proxy core is missing. Reinstall the full desktop package.",
     "未找到代理内核。请重新安装完整桌面包。"},
    {"core cannot start with cause",
     [] {
       // The Chinese lead-in is translated while the path after the colon passes through
       // unchanged. The nested "Permission denied" must not show up in the user's text.
       return std::make_exception_ptr(
           MihomoUnavailableException(QStringLiteral("无法启动 Mihomo: /opt/zelk/core"),
                                      std::make_exception_ptr(std::runtime_error("Permission denied"))));
     },
     "The proxy core could not be started: /opt/zelk/core", "无法启动代理内核：/opt/zelk/core"},
    {"already running", raise<MihomoStartException>(MihomoStartException::alreadyRunning()),
     "The proxy core is already running", "代理内核已经在运行"},
    {"exited silently", raise<MihomoStartException>(QStringLiteral("Mihomo 启动后立即退出")),
     "The proxy core exited right after it started", "代理内核启动后立即退出"},
    {"refused its document", raise<MihomoStartException>(kParseLog),
     "The proxy core rejected the connection settings: proxies[0]: HK: dial fail.invalid",
     "代理内核拒绝了连接配置：proxies[0]: HK: dial fail.invalid"},
    {"exited with an error line", raise<MihomoStartException>(kExitLog),
     "The proxy core stopped at start-up: open \"geo.dat\": no such file",
     "代理内核启动时退出：open \"geo.dat\": no such file"},
    {"port in use (already translated)",
     raise<MihomoStartException>(QStringLiteral("Local proxy port 127.0.0.1:7890 is already in use.")),
     "Local proxy port 127.0.0.1:7890 is already in use.",
     "Local proxy port 127.0.0.1:7890 is already in use."},
    {"controller not answering", raise<MihomoApiException>(QStringLiteral("Connection refused")),
     "The proxy core did not answer: Connection refused", "代理内核没有响应：Connection refused"},
    {"controller invalid answer", raise<MihomoApiException>(MihomoApiException::invalidRuntimeConfig()),
     "The proxy core reported an invalid configuration", "代理内核返回的运行配置无效"},
    {"hot reload while stopped", raise<MihomoException>(MihomoException::hotReloadNotRunning()),
     "The proxy core is not running; connect first", "代理内核未运行，请先连接"},
    {"maker's api", raise<ApiException>(-1, QStringLiteral("网络连接失败")), "网络连接失败", "网络连接失败"},
    {"format error of the controller",
     raise<FormatError>(std::string("Subscription removed. Select another source.")),
     "Subscription removed. Select another source.", "Subscription removed. Select another source."},
    {"storage", raise<BoxClosedError>(std::string("box settings is closed")), "box settings is closed",
     "box settings is closed"},
    {"plain runtime error", raise<std::runtime_error>("Permission denied"), "Permission denied",
     "Permission denied"},
    {"not an exception", [] { return std::make_exception_ptr(42); }, "Unknown error", "未知错误"},
};

// The reset runs after a failed test as well, so a language left behind by one test cannot change
// what the next one reads.
class UserErrorTextTest : public ::testing::Test {
 protected:
  void TearDown() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_F(UserErrorTextTest, EveryConnectErrorReadsAsItsTranslatedMessage) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same exception object is read in both languages, so the wording has to be chosen when it
    // is read and not when it is thrown.
    const std::exception_ptr error = c.error();
    for (const char* language : {"en", "zh"}) {
      AppI18n::setActiveLanguage(QString::fromLatin1(language));
      const QString shown = userErrorText(error);
      const bool chinese = QLatin1String(language) == QLatin1String("zh");
      // A null expectation skips the exact comparison for that language, while the general checks
      // below still run.
      if (const char* expected = chinese ? c.chinese : c.english) {
        EXPECT_EQ(shown.toStdString(), std::string(expected)) << language;
      }
      EXPECT_FALSE(shown.isEmpty());
      // No class name, no cause chain: those are for the connection log.
      for (const char* internal : {"Exception", "Error(", "cause=", "level=", "Mihomo", "mihomo"}) {
        // The search is case-sensitive, hence both spellings of the core's name. Some raw messages
        // contain it, such as the one for a silent exit, so this also catches a message that
        // reached the user untranslated; "level=" does the same for a raw log line.
        EXPECT_FALSE(shown.contains(QLatin1String(internal))) << language << ": " << shown.toStdString();
      }
      // The state keeps the failure's whole text; read back it says the same.
      const QString fromState = userFailureText(errorText(error));
      // errorText may put the class name before the message and the cause after it, and
      // userFailureText has to take both off again in either language.
      EXPECT_FALSE(fromState.contains(QLatin1String("Exception"))) << fromState.toStdString();
      EXPECT_FALSE(fromState.contains(QLatin1String("cause="))) << fromState.toStdString();
    }
  }
}

TEST_F(UserErrorTextTest, StateTextsOfHealthAndStartFailuresAreTranslatedToo) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  // A bare message with no class name in front is recognised too.
  EXPECT_EQ(userFailureText(QStringLiteral("代理出口检测失败")),
            QStringLiteral("No traffic gets through the selected node"));
  EXPECT_EQ(
      userFailureText(errorText(std::make_exception_ptr(MihomoStartException(kParseLog)))),
      QStringLiteral("The proxy core rejected the connection settings: proxies[0]: HK: dial fail.invalid"));
  // This form carries its fields in parentheses. Only the message field is kept; the class name
  // and the code are dropped.
  EXPECT_EQ(userFailureText(QStringLiteral("ApiException(code=-1, message=Connection timed out)")),
            QStringLiteral("Connection timed out"));
  AppI18n::setActiveLanguage(QStringLiteral("de"));
  // No German wording is fixed here, only that the Chinese source text does not show through.
  EXPECT_FALSE(userFailureText(QStringLiteral("Mihomo 内核意外退出")).contains(QStringLiteral("内核")))
      << "other languages read the table's translation, never the Chinese message";
  // Still in German: the node's name has to appear exactly once, so a translation that loses the
  // placeholder or repeats it fails.
  EXPECT_EQ(nodeNotAnsweringText(QStringLiteral("HK 01")).count(QStringLiteral("HK 01")), 1);
}

// The connection log keeps the class and the causes, in the UI language.
TEST_F(UserErrorTextTest, LogTextsKeepTheDetailInTheUiLanguage) {
  // Only the message in the middle is translated; the class name in front and "(cause=boom)"
  // behind are copied as they are. A message with no translation, such as "Connection refused",
  // comes out the same in both languages.
  struct Row {
    const char* failure;
    const char* english;
    const char* chinese;
  } rows[] = {
      {"代理出口检测失败", "No traffic gets through the selected node", "代理出口检测失败"},
      {"MihomoException: Mihomo 启动后立即退出 (cause=boom)",
       "MihomoException: The proxy core exited right after it started (cause=boom)",
       "MihomoException: 代理内核启动后立即退出 (cause=boom)"},
      {"MihomoException: Connection refused", "MihomoException: Connection refused",
       "MihomoException: Connection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failure);
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    // The rows hold UTF-8 Chinese text. Reading them as Latin-1 would turn every byte into a
    // character of its own, and no known message would match.
    EXPECT_EQ(logFailureText(QString::fromUtf8(row.failure)).toStdString(), std::string(row.english));
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    EXPECT_EQ(logFailureText(QString::fromUtf8(row.failure)).toStdString(), std::string(row.chinese));
  }
}

}  // namespace
}  // namespace zelk
