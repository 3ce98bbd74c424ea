#include "platform/posix/gsettings_proxy_settings.h"

#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "platform/platform_proxy_settings.h"
#include "platform/posix/deferred_proxy_settings.h"
#include "platform/posix/file_proxy_settings.h"
#include "platform/posix/gvariant_text.h"
#include "platform/posix/kde_proxy_settings.h"
#include "platform/windows_system_proxy.h"
#include "tests/support/ci_skips.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using nlohmann::ordered_json;

QString supportFolder() {
  return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/online.zelk/Zelk");
}

QCoro::Task<bool> nothingListens(int) { co_return false; }

void finish(const SharedResult<>& result) {
  ASSERT_TRUE(test::settle(result));
  result.get();
}

TEST(GVariantText, QuotedTextsParseBackUnchanged) {
  const QString texts[] = {
      QString(),
      QStringLiteral("plain"),
      QStringLiteral("it's"),
      QStringLiteral("say \"hi\""),
      QStringLiteral("back\\slash"),
      QStringLiteral("line\nfeed\ttab"),
      QStringLiteral("control\x01char"),
      QStringLiteral("代理 ✓"),
      QStringLiteral("'; rm -rf / #"),
  };
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(gvariant::parseString(gvariant::quote(text)), text);
  }
  const QStringList list = {QStringLiteral("a'b"), QStringLiteral("<local>"), QStringLiteral("x, y")};
  EXPECT_EQ(gvariant::parseStringArray(gvariant::stringArray(list)), list);
  EXPECT_EQ(gvariant::stringArray({}), QStringLiteral("@as []"));
}

TEST(GVariantText, ReadsWhatGsettingsPrints) {
  EXPECT_EQ(gvariant::parseString(QStringLiteral("\"it's\"")), QStringLiteral("it's"));
  EXPECT_EQ(gvariant::parseString(QStringLiteral("'\\u00e9\\U0001F600'")), QString::fromUtf8("é😀"));
  EXPECT_EQ(gvariant::parseStringArray(QStringLiteral("@as []")), QStringList());
  EXPECT_EQ(gvariant::parseStringArray(QStringLiteral("['localhost', '127.0.0.0/8', '::1']")),
            QStringList({QStringLiteral("localhost"), QStringLiteral("127.0.0.0/8"), QStringLiteral("::1")}));
  EXPECT_EQ(gvariant::parseInt(QStringLiteral("8080")), 8080);
  EXPECT_FALSE(gvariant::parseString(QStringLiteral("'unterminated")));
  EXPECT_FALSE(gvariant::parseString(QStringLiteral("'a' 'b'")));
  EXPECT_FALSE(gvariant::parseStringArray(QStringLiteral("['a' 'b']")));
}

// The desktop's settings through a keyfile store in the test's own config
// folder: no session bus needed, and the user's real settings stay untouched.
class GSettingsProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("GSETTINGS_BACKEND", "keyfile");
    m_program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (m_program.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI("gsettings is not installed");
    if (!gsettings({QStringLiteral("list-keys"), GSettingsProxySettings::schema()})) {
      ZELK_SKIP_OR_FAIL_IN_CI("the desktop proxy schema is not installed");
    }
    m_ownValues = std::make_shared<FileProxySettings>(supportFolder() + QStringLiteral("/system_proxy.json"));
    m_settings = std::make_shared<GSettingsProxySettings>(m_program, m_ownValues);
  }

  std::optional<QString> gsettings(const QStringList& arguments) const {
    QProcess process;
    process.start(m_program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
  }
  void set(const QString& child, const QString& key, const QString& value) const {
    const QString schema =
        GSettingsProxySettings::schema() + (child.isEmpty() ? QString() : QLatin1Char('.') + child);
    ASSERT_TRUE(gsettings({QStringLiteral("set"), schema, key, value})) << key.toStdString();
  }
  QString listing() const {
    return gsettings({QStringLiteral("list-recursively"), GSettingsProxySettings::schema()})
        .value_or(QString());
  }
  QString get(const QString& child, const QString& key) const {
    const QString schema =
        GSettingsProxySettings::schema() + (child.isEmpty() ? QString() : QLatin1Char('.') + child);
    return gsettings({QStringLiteral("get"), schema, key}).value_or(QString()).trimmed();
  }
  void reset() const {
    ASSERT_TRUE(gsettings({QStringLiteral("reset-recursively"), GSettingsProxySettings::schema()}));
  }

  QString m_program;
  std::shared_ptr<FileProxySettings> m_ownValues;
  std::shared_ptr<GSettingsProxySettings> m_settings;
};

TEST_F(GSettingsProxySettingsTest, TheWholePreviousDesktopStateComesBackExactly) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool reconnected;  // enabled twice, as a switch to another port does
    bool crashed;      // given back by the next run's start-up repair instead of disable
  };
  const Case cases[] = {
      {"automatic configuration with hosts left from earlier",
       [this] {
         set({}, QStringLiteral("mode"), QStringLiteral("'auto'"));
         set({}, QStringLiteral("autoconfig-url"),
             gvariant::quote(QStringLiteral("http://127.0.0.1:1/it's \\ a.pac")));
         set({}, QStringLiteral("ignore-hosts"),
             gvariant::stringArray({QStringLiteral("intranet.example"), QStringLiteral("it's")}));
         set(QStringLiteral("http"), QStringLiteral("host"), QStringLiteral("'corp-proxy'"));
         set(QStringLiteral("http"), QStringLiteral("port"), QStringLiteral("3128"));
       },
       true, false},
      {"a foreign manual proxy per scheme, after a crash",
       [this] {
         set({}, QStringLiteral("mode"), QStringLiteral("'manual'"));
         set({}, QStringLiteral("ignore-hosts"), QStringLiteral("@as []"));
         set(QStringLiteral("http"), QStringLiteral("host"), QStringLiteral("'proxy.corp'"));
         set(QStringLiteral("http"), QStringLiteral("port"), QStringLiteral("3128"));
         set(QStringLiteral("socks"), QStringLiteral("host"), QStringLiteral("'socks.corp'"));
         set(QStringLiteral("socks"), QStringLiteral("port"), QStringLiteral("1080"));
       },
       false, true},
      {"the desktop's defaults", [] {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    const QString before = listing();
    auto proxy = std::make_unique<WindowsSystemProxy>(m_settings, 7890, nothingListens);

    // The second enable must keep the first one's record of the desktop.
    if (c.reconnected) finish(proxy->enable(QStringLiteral("127.0.0.1"), 7891));
    finish(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    const QString applied = listing();
    QStringList expected = {
        QStringLiteral("org.gnome.system.proxy mode 'manual'"),
        QStringLiteral("org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.1', '::1', '10.0.0.0/8', "
                       "'172.16.0.0/12', '192.168.0.0/16', '169.254.0.0/16', '<local>']")};
    for (const char* scheme : {"http", "https", "socks"}) {
      expected << QStringLiteral("org.gnome.system.proxy.%1 host '127.0.0.1'").arg(QLatin1String(scheme))
               << QStringLiteral("org.gnome.system.proxy.%1 port 7890").arg(QLatin1String(scheme));
    }
    for (const QString& line : expected)
      EXPECT_TRUE(applied.contains(line + QLatin1Char('\n'))) << line.toStdString();
    finish(proxy->verifyApplied());

    // The saved state keeps the two shared members first and in shape.
    const ProxySettingValue sessionValue = m_ownValues->readNow(kProxySessionValue);
    const QString* session = textOf(sessionValue);
    ASSERT_NE(session, nullptr);
    const ordered_json saved = ordered_json::parse(session->toStdString());
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"server", "previous", "desktop"}));
    EXPECT_EQ(saved["server"], "127.0.0.1:7890");
    EXPECT_EQ(saved["previous"].size(), 3u);

    if (c.crashed) {
      proxy = std::make_unique<WindowsSystemProxy>(m_settings, 7890, nothingListens);
      finish(proxy->recoverStaleProxy());
    } else {
      finish(proxy->disable());
    }
    EXPECT_EQ(listing(), before);
    EXPECT_TRUE(isAbsent(m_ownValues->readNow(kProxySessionValue)));
  }
}

TEST_F(GSettingsProxySettingsTest, AModeTheUserChoseWhileConnectedStands) {
  const QString modes[] = {QStringLiteral("'none'"), QStringLiteral("'auto'")};
  for (const QString& mode : modes) {
    SCOPED_TRACE(mode.toStdString());
    reset();
    set({}, QStringLiteral("mode"), QStringLiteral("'manual'"));
    set(QStringLiteral("http"), QStringLiteral("host"), QStringLiteral("'proxy.corp'"));
    set(QStringLiteral("http"), QStringLiteral("port"), QStringLiteral("3128"));
    WindowsSystemProxy proxy(m_settings, 7890, nothingListens);
    finish(proxy.enable(QStringLiteral("127.0.0.1"), 7890));

    set({}, QStringLiteral("mode"), mode);
    finish(proxy.disable());
    EXPECT_EQ(get({}, QStringLiteral("mode")), mode);
    EXPECT_EQ(get(QStringLiteral("http"), QStringLiteral("host")), QStringLiteral("'proxy.corp'"));
    EXPECT_EQ(get(QStringLiteral("https"), QStringLiteral("host")), QStringLiteral("''"));
  }
}

TEST_F(GSettingsProxySettingsTest, StartUpRepairSeesAChangeMadeDuringTheProbe) {
  for (const bool changedMeanwhile : {false, true}) {
    SCOPED_TRACE(changedMeanwhile ? "server changed during the probe" : "dead loopback proxy");
    reset();
    // As our own enable leaves it: one endpoint for every scheme.
    set({}, QStringLiteral("mode"), QStringLiteral("'manual'"));
    for (const char* scheme : {"http", "https", "socks"}) {
      set(QLatin1String(scheme), QStringLiteral("host"), QStringLiteral("'localhost'"));
      set(QLatin1String(scheme), QStringLiteral("port"), QStringLiteral("7890"));
    }
    WindowsSystemProxy proxy(m_settings, 7890, [&](int) -> QCoro::Task<bool> {
      if (changedMeanwhile) set(QStringLiteral("http"), QStringLiteral("port"), QStringLiteral("8080"));
      co_return false;
    });
    finish(proxy.recoverStaleProxy());
    EXPECT_EQ(get({}, QStringLiteral("mode")),
              changedMeanwhile ? QStringLiteral("'manual'") : QStringLiteral("'none'"));
  }
}

TEST_F(GSettingsProxySettingsTest, ServerValueMapsOntoThePerSchemeEndpoints) {
  struct Case {
    const char* name;
    ProxySettingValue written;
    ProxySettingValue readBack;
  };
  const Case cases[] = {
      {"one endpoint for all", QStringLiteral("127.0.0.1:7890"), QStringLiteral("127.0.0.1:7890")},
      {"IPv6 endpoint", QStringLiteral("[::1]:7890"), QStringLiteral("[::1]:7890")},
      {"per scheme", QStringLiteral("http=a.corp:1;socks=b.corp:2"),
       QStringLiteral("http=a.corp:1;socks=b.corp:2")},
      {"schemes the desktop lacks are dropped", QStringLiteral("ftp=f:21;https=h:443"),
       QStringLiteral("https=h:443")},
      {"absent clears all", ProxySettingValue{}, ProxySettingValue{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::await(m_settings->write(kProxyServerValue, c.written));
    EXPECT_EQ(test::await(m_settings->read(kProxyServerValue)), c.readBack);
  }
  EXPECT_EQ(get(QStringLiteral("https"), QStringLiteral("host")), QStringLiteral("''"));

  EXPECT_THROW(test::await(m_settings->write(kProxyServerValue, QStringLiteral("no-port"))),
               std::invalid_argument);
}

TEST_F(GSettingsProxySettingsTest, AFailingGsettingsIsReportedNotIgnored) {
  auto broken = std::make_shared<GSettingsProxySettings>(QStringLiteral("/bin/false"), m_ownValues);
  EXPECT_THROW(test::await(broken->read(kProxyServerValue)), std::runtime_error);
  auto missing = std::make_shared<GSettingsProxySettings>(
      supportFolder() + QStringLiteral("/no-such-program"), m_ownValues);
  WindowsSystemProxy proxy(missing, 7890, nothingListens);
  const auto result = proxy.enable(QStringLiteral("127.0.0.1"), 7890);
  ASSERT_TRUE(test::settle(result));
  EXPECT_THROW(result.get(), std::runtime_error);
  EXPECT_FALSE(proxy.appliedServer());
}

// Making the service never waits for gsettings: the schema check runs on the
// event loop at the first use, so a slow answer leaves the window responsive.
// Here gsettings answers only once the event loop has run.
TEST_F(GSettingsProxySettingsTest, TheSchemaCheckLeavesTheEventLoopRunning) {
  qputenv("XDG_CURRENT_DESKTOP", "GNOME");
  QTemporaryDir bin;
  const QString go = bin.filePath(QStringLiteral("go"));
  QFile script(bin.filePath(QStringLiteral("gsettings")));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(QStringLiteral("#!/bin/sh\nif [ \"$1\" = list-keys ]; then\n"
                              "  while [ ! -e '%1' ]; do sleep 0.02; done\nfi\nexec '%2' \"$@\"\n")
                   .arg(go, m_program)
                   .toUtf8());
  script.close();
  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

  auto settings = createPlatformProxySettings(supportFolder());
  bool loopRan = false;
  QTimer::singleShot(0, [&] {
    loopRan = true;
    QFile(go).open(QIODevice::WriteOnly);
  });
  WindowsSystemProxy proxy(settings, 7890, nothingListens);
  const auto enabling = proxy.enable(QStringLiteral("127.0.0.1"), 7890);
  const bool settled = test::settle(enabling, 20000);
  qputenv("PATH", path);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(loopRan);
  EXPECT_NO_THROW(enabling.get());
  EXPECT_EQ(get({}, QStringLiteral("mode")), QStringLiteral("'manual'"));
  finish(proxy.disable());
}

TEST(PlatformProxySettings, UsesTheDesktopOnlyWhereItsStoreIsReachable) {
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("GSETTINGS_BACKEND");
  qputenv("XDG_CURRENT_DESKTOP", "GNOME");
  auto fallback = test::await(choosePlatformProxySettings(supportFolder()));
  // No store: nothing would read a proxy written anywhere else.
  EXPECT_NE(dynamic_cast<UnsupportedDesktopProxySettings*>(fallback.get()), nullptr);

  qputenv("GSETTINGS_BACKEND", "keyfile");
  const bool desktop = !QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty();
  if (!desktop) ZELK_SKIP_OR_FAIL_IN_CI("gsettings is not installed");
  auto chosen = test::await(choosePlatformProxySettings(supportFolder()));
  EXPECT_NE(dynamic_cast<GSettingsProxySettings*>(chosen.get()), nullptr);
}

// Only GNOME's and Plasma's own programs read the settings written there; on
// any other desktop the GNOME keys would be written for nobody, so none is
// chosen, even with the schema and a reachable store, and the reason says so.
TEST(PlatformProxySettings, OnlyGnomeAndPlasmaSessionsHaveASystemProxy) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  struct Row {
    const char* desktop;
    bool available;
  } rows[] = {
      {"GNOME", true}, {"ubuntu:GNOME", true}, {"KDE", true},   {"XFCE", false},
      {"", false},     {"X-Cinnamon", false},  {"LXQt", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.desktop);
    qputenv("XDG_CURRENT_DESKTOP", row.desktop);
    const std::optional<QString> reason = systemProxyUnavailableReason();
    EXPECT_EQ(!reason, row.available);
    if (reason) {
      EXPECT_TRUE(reason->startsWith(QStringLiteral("The system proxy cannot be set on this desktop")));
    }
  }
  qputenv("GSETTINGS_BACKEND", "keyfile");
  if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty())
    ZELK_SKIP_OR_FAIL_IN_CI("gsettings is not installed");
  qputenv("XDG_CURRENT_DESKTOP", "XFCE");
  auto chosen = test::await(choosePlatformProxySettings(supportFolder()));
  EXPECT_NE(dynamic_cast<UnsupportedDesktopProxySettings*>(chosen.get()), nullptr);
}

TEST(FileProxySettings, KeepsTheValuesPrivatelyAcrossInstances) {
  const QString folder = supportFolder();
  ASSERT_FALSE(QFileInfo::exists(folder));
  auto file = std::make_shared<FileProxySettings>(folder + QLatin1Char('/') + FileProxySettings::fileName());
  {
    WindowsSystemProxy proxy(file, 7890, nothingListens);
    finish(proxy.enable(QStringLiteral("127.0.0.1"), 7890));
  }
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(folder.toStdString()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder.toStdString() + "/..").permissions(), fs::perms::owner_all)
      << "created with it";
  EXPECT_EQ(fs::status(file->path().toStdString()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // The next run finds our settings and the saved state, and gives the old ones back.
  auto again = std::make_shared<FileProxySettings>(file->path());
  EXPECT_EQ(again->readNow(kProxyServerValue), ProxySettingValue(QStringLiteral("127.0.0.1:7890")));
  WindowsSystemProxy proxy(again, 7890, nothingListens);
  finish(proxy.recoverStaleProxy());
  // Nothing was set before we connected, so nothing is left.
  for (const QLatin1String name :
       {kProxyEnableValue, kProxyServerValue, kProxyOverrideValue, kProxySessionValue}) {
    EXPECT_TRUE(isAbsent(again->readNow(name))) << name.data();
  }
}

}  // namespace
}  // namespace zelk
