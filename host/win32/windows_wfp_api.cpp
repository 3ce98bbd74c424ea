#include "host/win32/windows_wfp_api.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <rpc.h>
#include <fwpmu.h>
// clang-format on

#include <cstring>
#include <variant>

namespace zelk::host::win32 {

namespace {

// What the mingw-w64 headers lack of the documented filtering-platform API.
#ifndef FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kSessionFlagDynamic = 0x00000001;
#else
constexpr UINT32 kSessionFlagDynamic = FWPM_SESSION_FLAG_DYNAMIC;
#endif
constexpr GUID kLayerAleAuthConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kConditionAleAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionInterfaceIndex = {
    0x667fd755, 0xd695, 0x434a, {0x8a, 0xf5, 0xd3, 0x83, 0x5a, 0x12, 0x59, 0xbc}};
constexpr GUID kConditionIpLocalAddress = {
    0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
constexpr GUID kConditionIpRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionIpProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

wchar_t kGuardDisplayName[] = L"Zelk TUN UDP protection";

const wchar_t* widePath(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

HANDLE engineHandle(WfpHandle engine) { return reinterpret_cast<HANDLE>(engine); }

GUID toGuid(const WfpGuid& key) {
  GUID guid;
  static_assert(sizeof guid == sizeof key.bytes);
  std::memcpy(&guid, key.bytes.data(), sizeof guid);
  return guid;
}

// The value of one condition; the storage its pointers refer to lives here.
struct WfpConditionValue {
  FWPM_FILTER_CONDITION0 condition{};
  FWP_BYTE_ARRAY16 array16{};
  FWP_V4_ADDR_AND_MASK v4Mask{};
  FWP_V6_ADDR_AND_MASK v6Mask{};

  // False for the unconditioned filter.
  bool set(const GuardCondition& from, const WfpAppIds& apps) {
    condition.matchType = FWP_MATCH_EQUAL;
    FWP_CONDITION_VALUE0& value = condition.conditionValue;
    if (const auto* app = std::get_if<GuardAppCondition>(&from)) {
      condition.fieldKey = kConditionAleAppId;
      value.type = FWP_BYTE_BLOB_TYPE;
      value.byteBlob =
          reinterpret_cast<FWP_BYTE_BLOB*>(app->app == GuardApp::Core ? apps.core : apps.sharingHelper);
    } else if (const auto* tun = std::get_if<GuardInterfaceCondition>(&from)) {
      condition.fieldKey = kConditionInterfaceIndex;
      value.type = FWP_UINT32;
      value.uint32 = tun->index;
    } else if (const auto* local4 = std::get_if<GuardLocalV4Condition>(&from)) {
      condition.fieldKey = kConditionIpLocalAddress;
      value.type = FWP_UINT32;
      value.uint32 = local4->address;
    } else if (const auto* local6 = std::get_if<GuardLocalV6Condition>(&from)) {
      condition.fieldKey = kConditionIpLocalAddress;
      std::memcpy(array16.byteArray16, local6->address.data(), 16);
      value.type = FWP_BYTE_ARRAY16_TYPE;
      value.byteArray16 = &array16;
    } else if (const auto* remote4 = std::get_if<GuardRemoteV4Condition>(&from)) {
      condition.fieldKey = kConditionIpRemoteAddress;
      v4Mask.addr = remote4->address;
      v4Mask.mask = remote4->mask;
      value.type = FWP_V4_ADDR_MASK;
      value.v4AddrMask = &v4Mask;
    } else if (const auto* remote6 = std::get_if<GuardRemoteV6Condition>(&from)) {
      condition.fieldKey = kConditionIpRemoteAddress;
      std::memcpy(v6Mask.addr, remote6->address.data(), 16);
      v6Mask.prefixLength = remote6->prefixLength;
      value.type = FWP_V6_ADDR_MASK;
      value.v6AddrMask = &v6Mask;
    } else if (const auto* protocol = std::get_if<GuardProtocolCondition>(&from)) {
      condition.fieldKey = kConditionIpProtocol;
      value.type = FWP_UINT8;
      value.uint8 = protocol->protocol;
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::uint32_t WindowsWfpApi::interfaceIndex(const std::u16string& alias, std::uint32_t& index) {
  NET_LUID luid{};
  DWORD code = ConvertInterfaceAliasToLuid(widePath(alias), &luid);
  if (code != NO_ERROR) return code;
  NET_IFINDEX found = 0;
  code = ConvertInterfaceLuidToIndex(&luid, &found);
  if (code != NO_ERROR) return code;
  index = found;
  return 0;
}

std::uint32_t WindowsWfpApi::unicastAddresses(GuardLayer layer, std::uint32_t index,
                                              std::vector<GuardAddress>& addresses) {
  const bool ipv6 = layer == GuardLayer::ConnectV6;
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  const DWORD code = GetUnicastIpAddressTable(ipv6 ? AF_INET6 : AF_INET, &table);
  if (code != NO_ERROR) return code;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    if (row.InterfaceIndex != index) continue;
    GuardAddress address;
    address.ipv6 = ipv6;
    if (ipv6) {
      std::memcpy(address.v6.data(), &row.Address.Ipv6.sin6_addr, 16);
    } else {
      address.v4 = ntohl(row.Address.Ipv4.sin_addr.s_addr);
    }
    addresses.push_back(address);
  }
  FreeMibTable(table);
  return 0;
}

std::uint32_t WindowsWfpApi::openEngine(WfpHandle& engine) {
  FWPM_SESSION0 session{};
  session.displayData.name = kGuardDisplayName;
  session.flags = kSessionFlagDynamic;
  HANDLE handle = nullptr;
  const DWORD code = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
  if (code != ERROR_SUCCESS) return code;
  engine = reinterpret_cast<WfpHandle>(handle);
  return 0;
}

void WindowsWfpApi::closeEngine(WfpHandle engine) { FwpmEngineClose0(engineHandle(engine)); }

std::uint32_t WindowsWfpApi::appId(const std::u16string& path, WfpHandle& id) {
  FWP_BYTE_BLOB* blob = nullptr;
  const DWORD code = FwpmGetAppIdFromFileName0(widePath(path), &blob);
  if (code != ERROR_SUCCESS) return code;
  id = reinterpret_cast<WfpHandle>(blob);
  return 0;
}

void WindowsWfpApi::freeAppId(WfpHandle id) {
  void* memory = reinterpret_cast<void*>(id);
  FwpmFreeMemory0(&memory);
}

std::uint32_t WindowsWfpApi::beginTransaction(WfpHandle engine) {
  return FwpmTransactionBegin0(engineHandle(engine), 0);
}

std::uint32_t WindowsWfpApi::commitTransaction(WfpHandle engine) {
  return FwpmTransactionCommit0(engineHandle(engine));
}

void WindowsWfpApi::abortTransaction(WfpHandle engine) { FwpmTransactionAbort0(engineHandle(engine)); }

std::uint32_t WindowsWfpApi::newSublayerKey(WfpGuid& key) {
  UUID uuid{};
  const RPC_STATUS status = UuidCreate(&uuid);
  // A key unique to this computer is all a session's sublayer needs.
  if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) return static_cast<std::uint32_t>(status);
  std::memcpy(key.bytes.data(), &uuid, sizeof uuid);
  return 0;
}

std::uint32_t WindowsWfpApi::addSublayer(WfpHandle engine, const WfpGuid& key) {
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = toGuid(key);
  sublayer.displayData.name = kGuardDisplayName;
  sublayer.weight = 0xFFFF;
  return FwpmSubLayerAdd0(engineHandle(engine), &sublayer, nullptr);
}

std::uint32_t WindowsWfpApi::addFilter(WfpHandle engine, const WfpGuid& sublayerKey, GuardLayer layer,
                                       const GuardFilter& filter, const WfpAppIds& apps) {
  WfpConditionValue condition;
  FWPM_FILTER0 wfpFilter{};
  wfpFilter.displayData.name = kGuardDisplayName;
  wfpFilter.layerKey = layer == GuardLayer::ConnectV6 ? kLayerAleAuthConnectV6 : kLayerAleAuthConnectV4;
  wfpFilter.subLayerKey = toGuid(sublayerKey);
  wfpFilter.weight.type = FWP_UINT8;
  wfpFilter.weight.uint8 = filter.weight;
  wfpFilter.action.type = filter.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  if (condition.set(filter.condition, apps)) {
    wfpFilter.numFilterConditions = 1;
    wfpFilter.filterCondition = &condition.condition;
  }
  return FwpmFilterAdd0(engineHandle(engine), &wfpFilter, nullptr, nullptr);
}

bool WindowsWfpApi::isTunReady(const std::u16string& alias) { return isTunAdapterReady(alias); }

bool isTunAdapterReady(const std::u16string& alias) {
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(widePath(alias), &luid) != NO_ERROR) return false;
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  if (GetIfEntry2(&row) != NO_ERROR || row.OperStatus != IfOperStatusUp) return false;
  for (const wchar_t* probe : {L"8.8.8.8", L"1.0.0.1"}) {
    SOCKADDR_INET destination{};
    destination.si_family = AF_INET;
    if (InetPtonW(AF_INET, probe, &destination.Ipv4.sin_addr) != 1) continue;
    MIB_IPFORWARD_ROW2 route{};
    SOCKADDR_INET source{};
    if (GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &route, &source) == NO_ERROR &&
        route.InterfaceLuid.Value == luid.Value) {
      return true;
    }
  }
  return false;
}

}  // namespace zelk::host::win32
