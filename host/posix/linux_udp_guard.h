#pragma once

#include <QByteArray>
#include <QString>

#include "host/tun_guard_channel.h"

namespace zelk::host::posix {

// Whether the route the kernel picks for `probe` (dotted IPv4) in a
// /proc/net/route table leaves through `device`: the longest matching prefix
// among the routes that are up, the lowest metric among equals.
bool routeLeavesThrough(const QByteArray& routeTable, const std::string& device, const char* probe);

// There is no UDP guard on this system yet: "enable" says so, "disable" has
// nothing to undo, and TUN readiness is read from sysfs and the route table.
class LinuxUdpGuard final : public UdpGuard {
 public:
  explicit LinuxUdpGuard(QString netClassFolder = QStringLiteral("/sys/class/net"),
                         QString routeTable = QStringLiteral("/proc/net/route"))
      : m_netClassFolder(std::move(netClassFolder)), m_routeTable(std::move(routeTable)) {}

  std::optional<std::string> enable(const std::string& corePath, const std::string& device,
                                    bool blockAll) override;
  void disable() override {}
  bool isTunReady(const std::string& device) override;
  std::uint32_t setSharingHelper(const std::string& path) override;

  const std::string& sharingHelperPath() const { return m_sharingHelperPath; }

 private:
  QString m_netClassFolder;
  QString m_routeTable;
  std::string m_sharingHelperPath;
};

inline constexpr const char* kUdpGuardUnavailableMessage = "UDP protection is not available on this system";

}  // namespace zelk::host::posix
