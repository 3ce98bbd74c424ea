#pragma once

#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "host/network_sharing_channel.h"

namespace zelk::host::posix {

// One network interface as the sharing pass sees it.
struct NetworkAdapter {
  std::string name;
  bool physical = false;  // an Ethernet or Wi-Fi device with hardware behind it
  bool up = false;
  std::vector<std::string> addresses;  // unicast, in the system's order
};

// Picks the physical adapter that is up and has the default route with the
// lowest metric (the first listed among equals) from the kernel's IPv4 and
// IPv6 route tables (/proc/net/route, /proc/net/ipv6_route).
engine::ChannelMap choosePhysicalNetwork(const std::vector<NetworkAdapter>& adapters,
                                         const QByteArray& ipv4Routes, const QByteArray& ipv6Routes);

// The maker's background service exists only on Windows, so it is never
// installed here; the physical network is read from sysfs, procfs and the
// interface address list.
class LinuxSharingSystem final : public SharingSystem {
 public:
  explicit LinuxSharingSystem(QString netClassFolder = QStringLiteral("/sys/class/net"),
                              QString procNetFolder = QStringLiteral("/proc/net"))
      : m_netClassFolder(std::move(netClassFolder)), m_procNetFolder(std::move(procNetFolder)) {}

  std::optional<bool> backgroundServiceInstalled() override { return false; }
  engine::ChannelMap physicalNetwork() override;

 private:
  QString m_netClassFolder;
  QString m_procNetFolder;
};

}  // namespace zelk::host::posix
