// The public services the program ships with, and how a stored key overrides
// or turns off each of them.
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/shipped_settings.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

// An empty or plain-http default would send nothing, or send it in the clear,
// without anyone noticing; every one must be an https address with a host.
TEST(ShippedSettings, EveryDefaultIsHttpsWithAHost) {
  ASSERT_FALSE(shippedSettings().isEmpty());
  for (const ShippedSetting& setting : shippedSettings()) {
    SCOPED_TRACE(setting.key);
    const QUrl url(QString::fromLatin1(setting.value), QUrl::StrictMode);
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_TRUE(url.userInfo().isEmpty());
    EXPECT_EQ(shippedSetting(QString::fromLatin1(setting.key)), QString::fromLatin1(setting.value));
    EXPECT_TRUE(isConfigurationSetting(QString::fromLatin1(setting.key)));
  }
  const QString digest = shippedSetting(QStringLiteral("xray_installer_sha256")).value_or(QString());
  EXPECT_EQ(digest.size(), 64);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(digest).hasMatch());
  // The maker's own services have no shipped value: there is no maker to point at.
  for (const char* key : {"maker_api_origin", "free_subscriptions.key", "maker_website_host"}) {
    EXPECT_FALSE(shippedSetting(QString::fromLatin1(key))) << key;
  }
}

TEST(ShippedSettings, AStoredValueWinsAndAStoredEmptyTurnsTheCallOff) {
  BoxStore store;
  test::useBoxFolder(store);
  AppStorage storage(test::openBox(store, QStringLiteral("settings")));
  const QString key = QStringLiteral("outlet_trace_origin");
  struct Row {
    const char* what;
    std::optional<QString> stored;
    QString read;
  } rows[] = {
      {"absent: the shipped service", std::nullopt, *shippedSetting(key)},
      {"stored: the user's service", QStringLiteral("http://127.0.0.1:8080"),
       QStringLiteral("http://127.0.0.1:8080")},
      {"stored empty: turned off", QString(), QString()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.stored) {
      test::awaitResult(storage.box().put(key, *row.stored));
    } else {
      test::awaitResult(storage.remove(key));
    }
    EXPECT_EQ(storage.configuredText(key), row.read);
  }
  EXPECT_EQ(storage.configuredText(QStringLiteral("no_such_key")), QString());
  test::awaitResult(store.closeAll());
}

}  // namespace
}  // namespace zelk
