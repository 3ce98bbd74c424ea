#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/network_sharing_channel.h"
#include "host/physical_network.h"
#include "host/tun_guard_channel.h"
#include "host/wfp_udp_guard.h"
#include "host/win32/process_job.h"

namespace zelk::host::win32 {

// UTF-8 to UTF-16; invalid sequences replaced.
std::u16string widenText(const std::string& text);
// UTF-16 to UTF-8; unpaired surrogates replaced.
std::string narrowUtf16(const std::u16string& text);

inline constexpr const char* kTunGuardFailedPrefix = "Windows UDP protection failed: ";

// The channels' view of the filtering-platform guard: UTF-8 arguments, and a
// failure as the message the application shows.
class WindowsTunGuard final : public UdpGuard {
 public:
  explicit WindowsTunGuard(WfpUdpGuard& guard) : m_guard(guard) {}

  std::optional<std::string> enable(const std::string& corePath, const std::string& device,
                                    bool blockAll) override;
  void disable() override { m_guard.disable(); }
  bool isTunReady(const std::string& device) override { return m_guard.isTunReady(widenText(device)); }
  std::uint32_t setSharingHelper(const std::string& path) override {
    return m_guard.setSharingHelper(widenText(path));
  }

 private:
  WfpUdpGuard& m_guard;
};

// The kill-on-close job as the window holds it: closing it ends every
// process handed over.
class ClosableProcessJob : public host::ProcessJob {
 public:
  virtual void close() = 0;
};

class WindowsProcessJob final : public ClosableProcessJob {
 public:
  explicit WindowsProcessJob(win32::ProcessJob& job) : m_job(job) {}
  std::uint32_t watch(std::int32_t pid) override { return m_job.watch(pid); }
  void close() override { m_job.close(); }

 private:
  win32::ProcessJob& m_job;
};

class WindowsSharingSystem final : public SharingSystem {
 public:
  std::optional<bool> backgroundServiceInstalled() override;
  engine::ChannelMap physicalNetwork() override;
};

// {"name", "signature", "ipv4", "ipv6"}, or the empty map for no network.
engine::ChannelMap physicalNetworkMap(const std::optional<PhysicalNetwork>& network);

}  // namespace zelk::host::win32
