#include "host/win32/windows_sharing_system.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <vector>

namespace zelk::host::win32 {

namespace {

constexpr wchar_t kSharingServiceName[] = L"ZelkNetworkSharing";
constexpr ULONG kFirstAdapterBuffer = 16384;
constexpr DWORD kPathBuffer = 32768;

// The adapter list, grown once to the size the system asks for.
std::vector<unsigned char> readAdapterList() {
  std::vector<unsigned char> buffer(kFirstAdapterBuffer);
  ULONG size = static_cast<ULONG>(buffer.size());
  constexpr ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS;
  ULONG code = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  if (code == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    code = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (code != ERROR_SUCCESS) buffer.clear();
  return buffer;
}

}  // namespace

std::optional<bool> backgroundServiceInstalled() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return std::nullopt;
  SC_HANDLE service = OpenServiceW(manager, kSharingServiceName, SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
  }
  const DWORD error = GetLastError();
  CloseServiceHandle(manager);
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) return false;
  return std::nullopt;
}

std::string narrowText(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

std::string addressText(const sockaddr* address) {
  if (address == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const char* written = nullptr;
  if (address->sa_family == AF_INET) {
    written = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    written =
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return written != nullptr ? std::string(written) : std::string();
}

std::optional<PhysicalNetwork> findPhysicalNetwork() {
  std::vector<unsigned char> adapterBuffer = readAdapterList();
  if (adapterBuffer.empty()) return std::nullopt;
  PMIB_IPFORWARD_TABLE2 routeTable = nullptr;
  if (GetIpForwardTable2(AF_UNSPEC, &routeTable) != NO_ERROR) return std::nullopt;

  std::vector<AdapterRow> adapters;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(adapterBuffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    AdapterRow row;
    row.luid = adapter->Luid.Value;
    row.friendlyName = narrowText(adapter->FriendlyName);
    row.up = adapter->OperStatus == IfOperStatusUp;
    row.interfaceType = adapter->IfType;
    row.ipv4Metric = adapter->Ipv4Metric;
    row.ipv6Metric = adapter->Ipv6Metric;
    if (row.up &&
        (row.interfaceType == kEthernetInterfaceType || row.interfaceType == kWirelessInterfaceType)) {
      // Virtual adapters, the TUN adapter among them, have no hardware behind them.
      MIB_IF_ROW2 interfaceRow{};
      interfaceRow.InterfaceLuid = adapter->Luid;
      row.hardware = GetIfEntry2(&interfaceRow) == NO_ERROR &&
                     interfaceRow.InterfaceAndOperStatusFlags.HardwareInterface;
    }
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      row.unicastAddresses.push_back(addressText(unicast->Address.lpSockaddr));
    }
    adapters.push_back(std::move(row));
  }

  std::vector<RouteRow> routes;
  routes.reserve(routeTable->NumEntries);
  for (ULONG i = 0; i < routeTable->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& route = routeTable->Table[i];
    routes.push_back({route.InterfaceLuid.Value, route.DestinationPrefix.PrefixLength,
                      route.DestinationPrefix.Prefix.si_family == AF_INET, route.Metric,
                      addressText(reinterpret_cast<const sockaddr*>(&route.NextHop))});
  }
  FreeMibTable(routeTable);
  return selectPhysicalNetwork(adapters, routes);
}

std::u16string sharingHelperPathBeside(const std::u16string& executablePath) {
  const std::size_t cut = executablePath.find_last_of(u"\\/");
  std::u16string folder = cut == std::u16string::npos ? executablePath : executablePath.substr(0, cut);
  return folder + u"\\zelk-share.exe";
}

std::optional<std::u16string> sharingHelperPath() {
  std::vector<wchar_t> buffer(kPathBuffer);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kPathBuffer);
  // A path that fills the whole buffer may be cut short.
  if (length == 0 || length >= kPathBuffer) return std::nullopt;
  return sharingHelperPathBeside(std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length));
}

}  // namespace zelk::host::win32
