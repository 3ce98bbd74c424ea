#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/guard_filters.h"

namespace zelk::host {

// A handle of the filtering platform (engine, application id); 0 is none.
using WfpHandle = std::uintptr_t;

struct WfpGuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const WfpGuid&) const = default;
};

// The application ids that the filters of one set refer to by role.
struct WfpAppIds {
  WfpHandle core = 0;
  WfpHandle sharingHelper = 0;
};

// The Windows Filtering Platform and the adapter queries the UDP guard needs.
// Every operation that can fail returns a Windows or filtering-platform error
// code, 0 for success.
class WfpApi {
 public:
  virtual ~WfpApi() = default;
  // The interface index of the adapter with this alias (friendly name).
  virtual std::uint32_t interfaceIndex(const std::u16string& alias, std::uint32_t& index) = 0;
  // The unicast addresses of the layer's family on that interface, in the
  // order of the system's table.
  virtual std::uint32_t unicastAddresses(GuardLayer layer, std::uint32_t index,
                                         std::vector<GuardAddress>& addresses) = 0;
  // A dynamic session: everything added through it vanishes when it closes,
  // also when the process ends without closing it.
  virtual std::uint32_t openEngine(WfpHandle& engine) = 0;
  virtual void closeEngine(WfpHandle engine) = 0;
  virtual std::uint32_t appId(const std::u16string& path, WfpHandle& id) = 0;
  virtual void freeAppId(WfpHandle id) = 0;
  virtual std::uint32_t beginTransaction(WfpHandle engine) = 0;
  virtual std::uint32_t commitTransaction(WfpHandle engine) = 0;
  virtual void abortTransaction(WfpHandle engine) = 0;
  virtual std::uint32_t newSublayerKey(WfpGuid& key) = 0;
  virtual std::uint32_t addSublayer(WfpHandle engine, const WfpGuid& key) = 0;
  virtual std::uint32_t addFilter(WfpHandle engine, const WfpGuid& sublayer, GuardLayer layer,
                                  const GuardFilter& filter, const WfpAppIds& apps) = 0;
  // The adapter is up and the probe destinations' best route leaves through it.
  virtual bool isTunReady(const std::u16string& alias) = 0;
};

inline constexpr std::uint32_t kGuardInvalidParameter = 87;

// Keeps traffic inside the TUN path: a set of filters in a dynamic session
// that blocks UDP (or every protocol) except for the proxy core, the sharing
// helper, the TUN adapter and local, private, link-local and multicast
// destinations. A new set is built completely beside the old one and only
// then replaces it, so that at every moment one complete set is in force.
class WfpUdpGuard {
 public:
  explicit WfpUdpGuard(WfpApi& api) : m_api(api) {}
  ~WfpUdpGuard() { disable(); }
  WfpUdpGuard(const WfpUdpGuard&) = delete;
  WfpUdpGuard& operator=(const WfpUdpGuard&) = delete;

  // The TUN alias may be empty or unknown only with blockAll: then the set has
  // no TUN permits. A failure keeps the previous set and parameters.
  std::uint32_t enable(const std::u16string& corePath, const std::u16string& alias, bool blockAll);
  // Closes the session; its filters vanish. The parameters stay.
  void disable();
  // The second permitted executable (empty for none). While the guard is on
  // the set is rebuilt with it; a failed rebuild restores the old path.
  std::uint32_t setSharingHelper(const std::u16string& path);
  bool isTunReady(const std::u16string& alias) { return m_api.isTunReady(alias); }

  bool isOn() const { return m_engine != 0; }
  const std::u16string& corePath() const { return m_corePath; }
  const std::u16string& alias() const { return m_alias; }
  bool blockAll() const { return m_blockAll; }
  const std::u16string& sharingHelperPath() const { return m_sharingHelperPath; }

 private:
  std::uint32_t buildSet(WfpHandle engine, std::uint32_t tunIndex, bool blockAll, const WfpAppIds& apps);
  std::uint32_t addLayerFilters(WfpHandle engine, const WfpGuid& sublayer, GuardLayer layer,
                                std::uint32_t tunIndex, bool blockAll, const WfpAppIds& apps);

  WfpApi& m_api;
  WfpHandle m_engine = 0;
  bool m_blockAll = false;
  std::u16string m_corePath;
  std::u16string m_alias;
  std::u16string m_sharingHelperPath;
};

}  // namespace zelk::host
