#include "platform/posix/kde_proxy_settings.h"

#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "platform/platform_proxy_settings.h"
#include "platform/posix/deferred_proxy_settings.h"
#include "platform/windows_system_proxy.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

QCoro::Task<bool> kdeNothingListens(int) { co_return false; }

QString kdeSupportFolder() {
  return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/online.zelk/Zelk");
}

std::shared_ptr<FileProxySettings> ownValues() {
  return std::make_shared<FileProxySettings>(kdeSupportFolder() + QLatin1Char('/') +
                                             FileProxySettings::fileName());
}

void kdeFinish(const SharedResult<>& result) {
  ASSERT_TRUE(test::settle(result));
  result.get();
}

// Plasma's settings in the test's own config folder (XDG_CONFIG_HOME).
class KdeProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_write = QStandardPaths::findExecutable(QStringLiteral("kwriteconfig5"));
    m_read = QStandardPaths::findExecutable(QStringLiteral("kreadconfig5"));
    if (m_write.isEmpty() || m_read.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI("kwriteconfig5 is not installed");
    m_settings = std::make_shared<KdeProxySettings>(m_write, m_read, ownValues());
  }
  static QString file() { return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/kioslaverc"); }
  static QByteArray contents() {
    QFile f(file());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void write(const QByteArray& text) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

  QString m_write;
  QString m_read;
  std::shared_ptr<KdeProxySettings> m_settings;
};

TEST_F(KdeProxySettingsTest, EnableWritesPlasmasProxyAndDisableGivesThePreviousOneBack) {
  struct Case {
    const char* name;
    QByteArray before;
  };
  const Case cases[] = {
      {"no settings yet", QByteArray()},
      {"an automatic script with exceptions",
       "[Proxy Settings]\nNoProxyFor=intranet.example\nProxy Config "
       "Script=http://corp/proxy.pac\nProxyType=2\n"},
      {"a foreign manual proxy", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(file());
    QFile::remove(kdeSupportFolder() + QLatin1Char('/') + FileProxySettings::fileName());
    if (!c.before.isEmpty()) write(c.before);
    auto settings = std::make_shared<KdeProxySettings>(m_write, m_read, ownValues());
    WindowsSystemProxy proxy(settings, 7890, kdeNothingListens);
    kdeFinish(proxy.enable(QStringLiteral("127.0.0.1"), 7890));
    const QByteArray on = contents();
    EXPECT_TRUE(on.contains("ProxyType=1\n")) << on.toStdString();
    EXPECT_TRUE(on.contains("httpProxy=http://127.0.0.1 7890\n")) << on.toStdString();
    EXPECT_TRUE(on.contains("httpsProxy=https://127.0.0.1 7890\n")) << on.toStdString();
    EXPECT_TRUE(on.contains("socksProxy=socks://127.0.0.1 7890\n")) << on.toStdString();
    EXPECT_EQ(std::get<qint64>(test::await(settings->read(QString(kProxyEnableValue)))), 1);
    EXPECT_EQ(*textOf(test::await(settings->read(QString(kProxyServerValue)))),
              QStringLiteral("127.0.0.1:7890"));

    kdeFinish(proxy.disable());
    const QByteArray off = contents();
    if (c.before.contains("ProxyType=2")) {
      EXPECT_TRUE(off.contains("ProxyType=2\n")) << off.toStdString();
      EXPECT_TRUE(off.contains("Proxy Config Script=http://corp/proxy.pac\n")) << off.toStdString();
      EXPECT_TRUE(off.contains("NoProxyFor=intranet.example\n")) << off.toStdString();
    } else if (c.before.contains("ProxyType=1")) {
      EXPECT_TRUE(off.contains("ProxyType=1\n")) << off.toStdString();
      EXPECT_TRUE(off.contains("httpProxy=http://proxy.corp 3128\n")) << off.toStdString();
    } else {
      EXPECT_FALSE(off.contains("ProxyType=1")) << off.toStdString();
      EXPECT_FALSE(off.contains("127.0.0.1")) << off.toStdString();
    }
  }
}

TEST(UnsupportedDesktopProxySettings, EnablingFailsAndNothingClaimsToBeSet) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("GSETTINGS_BACKEND");
  qputenv("XDG_CURRENT_DESKTOP", "XFCE");
  auto settings = test::await(choosePlatformProxySettings(kdeSupportFolder()));
  ASSERT_NE(dynamic_cast<UnsupportedDesktopProxySettings*>(settings.get()), nullptr);
  WindowsSystemProxy proxy(settings, 7890, kdeNothingListens);
  const auto enabling = proxy.enable(QStringLiteral("127.0.0.1"), 7890);
  ASSERT_TRUE(test::settle(enabling));
  try {
    enabling.get();
    FAIL() << "enabling reported success";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not supported on this desktop"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(proxy.appliedServer());
  EXPECT_EQ(std::get<qint64>(test::await(settings->read(QString(kProxyEnableValue)))), 0);
  kdeFinish(proxy.disable());
}

TEST(PlatformProxySettings, PlasmaSessionsUseKioslaverc) {
  if (QStandardPaths::findExecutable(QStringLiteral("kwriteconfig5")).isEmpty()) {
    ZELK_SKIP_OR_FAIL_IN_CI("kwriteconfig5 is not installed");
  }
  qputenv("XDG_CURRENT_DESKTOP", "KDE");
  const auto chosen = test::await(choosePlatformProxySettings(kdeSupportFolder()));
  EXPECT_NE(dynamic_cast<KdeProxySettings*>(chosen.get()), nullptr);
}

}  // namespace
}  // namespace zelk
