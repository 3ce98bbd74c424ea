#include "tools/core/win32/endpoint_owner.h"

// Winsock before the headers that build on it.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "tools/core/win32/wide_text.h"

namespace zelk::standin::sys {

namespace {

using Bytes = std::array<uint8_t, 16>;

bool isMappedV4(const Bytes& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

// One table of the IP Helper: asked twice when it grows between the calls.
template <typename Fetch>
std::vector<unsigned char> fetchTable(Fetch fetch) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD rc = fetch(buffer.empty() ? nullptr : buffer.data(), &size);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size);
  }
  return {};
}

// Ports in the tables are in network order in the low 16 bits.
uint16_t tablePort(DWORD raw) { return ntohs(static_cast<u_short>(raw & 0xFFFF)); }

std::optional<DWORD> findV4(bool udp, const uint8_t* v4, uint16_t port) {
  const ULONG af = AF_INET;
  uint32_t wanted;
  std::memcpy(&wanted, v4, 4);
  if (udp) {
    const auto buffer = fetchTable([&](void* data, DWORD* size) {
      return GetExtendedUdpTable(data, size, FALSE, af, UDP_TABLE_OWNER_PID, 0);
    });
    if (buffer.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (tablePort(row.dwLocalPort) == port && (row.dwLocalAddr == wanted || row.dwLocalAddr == 0))
        return row.dwOwningPid;
    }
    return std::nullopt;
  }
  const auto buffer = fetchTable([&](void* data, DWORD* size) {
    return GetExtendedTcpTable(data, size, FALSE, af, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (buffer.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (tablePort(row.dwLocalPort) == port && row.dwLocalAddr == wanted) return row.dwOwningPid;
  }
  return std::nullopt;
}

std::optional<DWORD> findV6(bool udp, const uint8_t* v6, uint16_t port) {
  static const uint8_t any[16] = {};
  const ULONG af = AF_INET6;
  if (udp) {
    const auto buffer = fetchTable([&](void* data, DWORD* size) {
      return GetExtendedUdpTable(data, size, FALSE, af, UDP_TABLE_OWNER_PID, 0);
    });
    if (buffer.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (tablePort(row.dwLocalPort) == port &&
          (std::memcmp(row.ucLocalAddr, v6, 16) == 0 || std::memcmp(row.ucLocalAddr, any, 16) == 0))
        return row.dwOwningPid;
    }
    return std::nullopt;
  }
  const auto buffer = fetchTable([&](void* data, DWORD* size) {
    return GetExtendedTcpTable(data, size, FALSE, af, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (buffer.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (tablePort(row.dwLocalPort) == port && std::memcmp(row.ucLocalAddr, v6, 16) == 0)
      return row.dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

std::string processImagePath(unsigned long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  std::wstring path(32768, L'\0');
  DWORD size = DWORD(path.size());
  const bool ok = QueryFullProcessImageNameW(process, 0, path.data(), &size) != 0;
  CloseHandle(process);
  if (!ok) return {};
  path.resize(size);
  return toUtf8(path);
}

std::optional<EndpointOwner> findEndpointOwner(bool udp, const std::array<uint8_t, 16>& ip, uint16_t port) {
  // An IPv4 client may also sit on a dual-stack socket, listed in the IPv6 table.
  std::optional<DWORD> pid = isMappedV4(ip) ? findV4(udp, ip.data() + 12, port) : std::nullopt;
  if (!pid) pid = findV6(udp, ip.data(), port);
  if (!pid) return std::nullopt;
  EndpointOwner owner;
  owner.pid = *pid;
  owner.path = processImagePath(*pid);
  return owner;
}

}  // namespace zelk::standin::sys
