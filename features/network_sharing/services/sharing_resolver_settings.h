#pragma once

#include "features/network_sharing/services/sharing_documents.h"

namespace zelk {

class AppStorage;

// The sharing core's resolvers as settings of the "settings" box, one URL per
// key. A stored URL counts only when it is "https" with an address literal of
// its family (the core reaches nothing by name); an absent key, a value of
// another kind or any other text keeps that resolver's default.
struct SharingResolverSettings {
  static constexpr const char* kIpv4PrimaryKey = "network_sharing.doh_ipv4_primary";
  static constexpr const char* kIpv4SecondaryKey = "network_sharing.doh_ipv4_secondary";
  static constexpr const char* kIpv6Key = "network_sharing.doh_ipv6";

  static SharingResolvers read(const AppStorage& storage);
};

}  // namespace zelk
