#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "host/posix/linux_udp_guard.h"
#include "tests/support/test_env.h"

namespace zelk::host::posix {
namespace {

const QByteArray kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Addresses and masks are the hex of the in-memory value, as the kernel prints them.
QByteArray route(const char* device, const char* destination, const char* mask, const char* flags = "0001",
                 int metric = 0) {
  return QByteArray(device) + "\t" + destination + "\t00000000\t" + flags + "\t0\t0\t" +
         QByteArray::number(metric) + "\t" + mask + "\t0\t0\t0\n";
}

TEST(RouteTable, BestRouteForTheProbeDecides) {
  const QByteArray lan = route("eth0", "0002A8C0", "00FFFFFF");
  struct Case {
    const char* name;
    QByteArray table;
    const char* device;
    bool expected;
  };
  const Case cases[] = {
      {"default through the device", kHeader + route("Zelk", "00000000", "00000000") + lan, "Zelk", true},
      {"default through another device", kHeader + route("eth0", "00000000", "00000000", "0003"), "Zelk",
       false},
      // Two /1 routes override the default without replacing it.
      {"split default beats the plain default",
       kHeader + route("eth0", "00000000", "00000000", "0003") + route("Zelk", "00000000", "00000080") +
           route("Zelk", "00000080", "00000080"),
       "Zelk", true},
      {"lower metric wins among equals",
       kHeader + route("eth0", "00000000", "00000000", "0003", 100) +
           route("Zelk", "00000000", "00000000", "0001", 10),
       "Zelk", true},
      {"a route that is down does not count",
       kHeader + route("Zelk", "00000000", "00000000", "0000") +
           route("eth0", "00000000", "00000000", "0003", 600),
       "Zelk", false},
      {"a host route to the probe beats the default",
       kHeader + route("Zelk", "00000000", "00000000") + route("eth0", "08080808", "FFFFFFFF"), "Zelk",
       false},
      {"empty table", kHeader, "Zelk", false},
      {"garbage lines are skipped", kHeader + "nonsense\n" + route("Zelk", "00000000", "00000000"), "Zelk",
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routeLeavesThrough(c.table, c.device, "8.8.8.8"), c.expected) << c.name;
}

class TunReadiness : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = test::sandboxRoot() + QStringLiteral("/sys");
    QDir().mkpath(m_root);
    writeRoutes(kHeader + route("Zelk", "00000000", "00000000"));
  }
  void device(const QString& name, const QByteArray& operstate, const QByteArray& flags,
              const QByteArray& carrier) {
    const QString folder = m_root + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    write(folder + QStringLiteral("/operstate"), operstate + "\n");
    write(folder + QStringLiteral("/flags"), flags + "\n");
    if (!carrier.isEmpty()) write(folder + QStringLiteral("/carrier"), carrier + "\n");
  }
  void writeRoutes(const QByteArray& table) { write(routesPath(), table); }
  QString routesPath() const { return test::sandboxRoot() + QStringLiteral("/route"); }
  static void write(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
  }
  bool ready(const std::string& name) { return LinuxUdpGuard(m_root, routesPath()).isTunReady(name); }

  QString m_root;
};

TEST_F(TunReadiness, NeedsAnUpDeviceThatCarriesTheRoute) {
  device(QStringLiteral("Zelk"), "up", "0x1003", "1");
  EXPECT_TRUE(ready("Zelk"));
  EXPECT_FALSE(ready("Missing"));
  EXPECT_FALSE(ready(""));
  EXPECT_FALSE(ready("../sys/Zelk")) << "a name that leaves the folder";
  writeRoutes(kHeader + route("eth0", "00000000", "00000000", "0003"));
  EXPECT_FALSE(ready("Zelk")) << "up but not on the default route";
}

TEST_F(TunReadiness, TunDevicesReportUnknownWhileRunning) {
  struct Case {
    const char* name;
    QByteArray operstate, flags, carrier;
    bool expected;
  };
  const Case cases[] = {
      {"unknown, up, carrier", "unknown", "0x1091", "1", true},
      {"unknown, up, no carrier", "unknown", "0x1091", "0", false},
      {"unknown, administratively down", "unknown", "0x1090", "1", false},
      {"down", "down", "0x1002", "", false},
      {"lower layer down", "lowerlayerdown", "0x1003", "0", false},
  };
  for (const auto& c : cases) {
    device(QStringLiteral("Zelk"), c.operstate, c.flags, c.carrier);
    EXPECT_EQ(ready("Zelk"), c.expected) << c.name;
    QDir(m_root + QStringLiteral("/Zelk")).removeRecursively();
  }
}

TEST(LinuxUdpGuard, EnableSaysProtectionIsUnavailable) {
  LinuxUdpGuard guard;
  EXPECT_EQ(guard.enable("/core", "Zelk", false), std::optional<std::string>(kUdpGuardUnavailableMessage));
  EXPECT_EQ(guard.setSharingHelper("/z/zelk-share"), 0u);
  EXPECT_EQ(guard.sharingHelperPath(), "/z/zelk-share");
}

}  // namespace
}  // namespace zelk::host::posix
