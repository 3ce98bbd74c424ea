#include "host/win32/windows_channel_services.h"

#include <windows.h>

#include "host/win32/windows_sharing_system.h"

namespace zelk::host::win32 {

std::u16string widenText(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::u16string result(static_cast<std::size_t>(size), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      reinterpret_cast<wchar_t*>(result.data()), size);
  return result;
}

std::string narrowUtf16(const std::u16string& text) {
  if (text.empty()) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, result.data(), size, nullptr, nullptr);
  return result;
}

std::optional<std::string> WindowsTunGuard::enable(const std::string& corePath, const std::string& device,
                                                   bool blockAll) {
  const std::uint32_t code = m_guard.enable(widenText(corePath), widenText(device), blockAll);
  if (code == 0) return std::nullopt;
  return kTunGuardFailedPrefix + std::to_string(code);
}

std::optional<bool> WindowsSharingSystem::backgroundServiceInstalled() {
  return win32::backgroundServiceInstalled();
}

engine::ChannelMap WindowsSharingSystem::physicalNetwork() {
  return physicalNetworkMap(findPhysicalNetwork());
}

engine::ChannelMap physicalNetworkMap(const std::optional<PhysicalNetwork>& network) {
  if (!network) return {};
  return engine::ChannelMap{{"name", network->name},
                            {"signature", network->signature},
                            {"ipv4", network->ipv4},
                            {"ipv6", network->ipv6}};
}

}  // namespace zelk::host::win32
