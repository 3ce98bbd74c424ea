#pragma once

#include "host/wfp_udp_guard.h"

namespace zelk::host::win32 {

// The filtering platform (fwpuclnt) and the IP helper (iphlpapi) behind the
// UDP guard.
class WindowsWfpApi final : public WfpApi {
 public:
  std::uint32_t interfaceIndex(const std::u16string& alias, std::uint32_t& index) override;
  std::uint32_t unicastAddresses(GuardLayer layer, std::uint32_t index,
                                 std::vector<GuardAddress>& addresses) override;
  std::uint32_t openEngine(WfpHandle& engine) override;
  void closeEngine(WfpHandle engine) override;
  std::uint32_t appId(const std::u16string& path, WfpHandle& id) override;
  void freeAppId(WfpHandle id) override;
  std::uint32_t beginTransaction(WfpHandle engine) override;
  std::uint32_t commitTransaction(WfpHandle engine) override;
  void abortTransaction(WfpHandle engine) override;
  std::uint32_t newSublayerKey(WfpGuid& key) override;
  std::uint32_t addSublayer(WfpHandle engine, const WfpGuid& key) override;
  std::uint32_t addFilter(WfpHandle engine, const WfpGuid& sublayer, GuardLayer layer,
                          const GuardFilter& filter, const WfpAppIds& apps) override;
  bool isTunReady(const std::u16string& alias) override;
};

// Whether the adapter with this alias is up and carries the best route to
// 8.8.8.8 or 1.0.0.1; every failure reads as false.
bool isTunAdapterReady(const std::u16string& alias);

}  // namespace zelk::host::win32
