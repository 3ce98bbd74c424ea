#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "features/network_sharing/models/sharing_networks.h"

namespace zelk {
namespace {

const char* kEnterText = "Enter the allowed LAN subnets, for example 192.168.8.0/24";
const char* kInvalidText = "Invalid LAN subnet";
const char* kPrivateText = "Only private LAN subnets are allowed";

TEST(SharingNetworks, AcceptsPrivateNetworksAsWrittenInFirstSeenOrder) {
  const QStringList parsed = parseSharingNetworks(
      QStringLiteral(" 192.168.8.1/24,10.0.0.0/8;;172.31.0.0/12\n192.168.8.1/24 fd00::/8 fc00::/7"));
  EXPECT_EQ(parsed, (QStringList{"192.168.8.1/24", "10.0.0.0/8", "172.31.0.0/12", "fd00::/8", "fc00::/7"}));
}

TEST(SharingNetworks, RefusesWithTheUserText) {
  QStringList many;
  for (int i = 0; i < 33; ++i) many << QStringLiteral("10.0.%1.0/24").arg(i);
  struct Case {
    const char* name;
    QString text;
    const char* message;
  } cases[] = {
      {"empty", "", kEnterText},
      {"only separators", " ,; ", kEnterText},
      {"33 entries", many.join(','), kEnterText},
      {"2,049 characters", QStringLiteral("10.0.0.0/8") + QString(2039, QLatin1Char(' ')), kEnterText},
      {"no prefix", "10.0.0.0", kInvalidText},
      {"two slashes", "10.0.0.0/8/8", kInvalidText},
      {"leading zero octet", "010.0.0.0/8", kInvalidText},
      {"leading zero prefix", "10.0.0.0/08", kInvalidText},
      {"short IPv4", "10.1/16", kInvalidText},
      {"a name", "lan/24", kInvalidText},
      {"a zone", "fd00::1%eth0/64", kInvalidText},
      {"signed prefix", "10.0.0.0/+8", kInvalidText},
      {"prefix 33", "10.0.0.0/33", kPrivateText},
      {"10/7", "10.0.0.0/7", kPrivateText},
      {"172.32", "172.32.0.0/16", kPrivateText},
      {"172.16/11", "172.16.0.0/11", kPrivateText},
      {"192.168/15", "192.168.0.0/15", kPrivateText},
      {"public", "8.8.8.0/24", kPrivateText},
      {"fc00::/6", "fc00::/6", kPrivateText},
      {"prefix 129", "fd00::/129", kPrivateText},
      {"global IPv6", "2001:db8::/32", kPrivateText},
      {"IPv4-mapped", "::ffff:192.168.0.0/112", kPrivateText},
  };
  for (const Case& c : cases) {
    try {
      parseSharingNetworks(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.name;
    }
  }
}

TEST(SharingNetworks, TheLengthLimitIsInclusive) {
  const QString text = QStringLiteral("10.0.0.0/8") + QString(2038, QLatin1Char(' '));
  ASSERT_EQ(text.size(), 2048);
  EXPECT_EQ(parseSharingNetworks(text), QStringList{"10.0.0.0/8"});
}

}  // namespace
}  // namespace zelk
