/*
 * Checks that each controller secret has a fixed encoded shape and does not repeat, and that the
 * provider ties one secret to one service container.
 */
#include <QSet>

#include <gtest/gtest.h>

#include "core/mihomo/mihomo_providers.h"

namespace zelk {
namespace {

TEST(MihomoProvidersTest, ControllerSecretIsFreshBase64UrlWithPadding) {
  QSet<QString> seen;
  for (int i = 0; i < 16; ++i) {
    const QString secret = makeControllerSecret();
    // 32 bytes make ten 3-byte groups (40 characters) plus 2 left over, which take 3 characters
    // and one '=': 44.
    EXPECT_EQ(secret.size(), 44);
    EXPECT_TRUE(secret.endsWith(QLatin1Char('=')));
    EXPECT_FALSE(secret.contains(QLatin1Char('+')) || secret.contains(QLatin1Char('/')));
    EXPECT_EQ(QByteArray::fromBase64(secret.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 16);

  ServiceContainer services;
  const QString& first = mihomoControllerSecretProvider(services);
  EXPECT_EQ(&first, &mihomoControllerSecretProvider(services)) << "one secret for the whole run";
  ServiceContainer nextRun;
  EXPECT_NE(first, mihomoControllerSecretProvider(nextRun));
}

}  // namespace
}  // namespace zelk
