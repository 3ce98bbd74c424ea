#include "host/wfp_udp_guard.h"

namespace zelk::host {

std::uint32_t WfpUdpGuard::enable(const std::u16string& corePath, const std::u16string& alias,
                                  bool blockAll) {
  std::uint32_t tunIndex = 0;
  if (!alias.empty()) {
    const std::uint32_t code = m_api.interfaceIndex(alias, tunIndex);
    if (code != 0) {
      // Blocking everything does not need the adapter: go on without its permits.
      if (!blockAll) return code;
      tunIndex = 0;
    }
  } else if (!blockAll) {
    return kGuardInvalidParameter;
  }

  // The engine opens before anything else of the filtering platform is asked:
  // where the platform is missing (Wine answers the open with an error and
  // ends the process in the application-id and transaction calls) the
  // failure is reported and the host runs on.
  WfpHandle engine = 0;
  std::uint32_t code = m_api.openEngine(engine);
  if (code != 0) return code;

  WfpAppIds apps;
  code = m_api.appId(corePath, apps.core);
  if (code == 0 && !m_sharingHelperPath.empty()) code = m_api.appId(m_sharingHelperPath, apps.sharingHelper);
  bool inTransaction = false;
  if (code == 0) {
    code = m_api.beginTransaction(engine);
    inTransaction = code == 0;
  }
  if (code == 0) code = buildSet(engine, tunIndex, blockAll, apps);
  if (code == 0) code = m_api.commitTransaction(engine);
  if (apps.core != 0) m_api.freeAppId(apps.core);
  if (apps.sharingHelper != 0) m_api.freeAppId(apps.sharingHelper);

  if (code != 0) {
    // Closing the new session drops whatever it added; the old set stays.
    if (inTransaction) m_api.abortTransaction(engine);
    m_api.closeEngine(engine);
    return code;
  }
  if (m_engine != 0) m_api.closeEngine(m_engine);
  m_engine = engine;
  m_corePath = corePath;
  m_alias = alias;
  m_blockAll = blockAll;
  return 0;
}

std::uint32_t WfpUdpGuard::buildSet(WfpHandle engine, std::uint32_t tunIndex, bool blockAll,
                                    const WfpAppIds& apps) {
  WfpGuid sublayer;
  std::uint32_t code = m_api.newSublayerKey(sublayer);
  if (code == 0) code = m_api.addSublayer(engine, sublayer);
  if (code == 0) code = addLayerFilters(engine, sublayer, GuardLayer::ConnectV4, tunIndex, blockAll, apps);
  if (code == 0) code = addLayerFilters(engine, sublayer, GuardLayer::ConnectV6, tunIndex, blockAll, apps);
  return code;
}

std::uint32_t WfpUdpGuard::addLayerFilters(WfpHandle engine, const WfpGuid& sublayer, GuardLayer layer,
                                           std::uint32_t tunIndex, bool blockAll, const WfpAppIds& apps) {
  GuardFilterInputs inputs;
  inputs.sharingHelper = apps.sharingHelper != 0;
  inputs.tunIndex = tunIndex;
  inputs.blockAll = blockAll;
  if (tunIndex != 0) {
    const std::uint32_t code = m_api.unicastAddresses(layer, tunIndex, inputs.tunAddresses);
    if (code != 0) return code;
  }
  for (const GuardFilter& filter : buildGuardFilters(layer, inputs)) {
    const std::uint32_t code = m_api.addFilter(engine, sublayer, layer, filter, apps);
    if (code != 0) return code;
  }
  return 0;
}

void WfpUdpGuard::disable() {
  if (m_engine == 0) return;
  m_api.closeEngine(m_engine);
  m_engine = 0;
}

std::uint32_t WfpUdpGuard::setSharingHelper(const std::u16string& path) {
  if (path == m_sharingHelperPath) return 0;
  std::u16string old = std::move(m_sharingHelperPath);
  m_sharingHelperPath = path;
  if (m_engine == 0) return 0;
  const std::uint32_t code = enable(m_corePath, m_alias, m_blockAll);
  if (code != 0) m_sharingHelperPath = std::move(old);
  return code;
}

}  // namespace zelk::host
