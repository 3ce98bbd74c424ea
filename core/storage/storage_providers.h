#pragma once

#include "core/base/service_container.h"
#include "core/storage/app_storage.h"
#include "core/storage/nodes_cache.h"
#include "core/storage/process_rules_cache.h"

namespace zelk {

// The application-wide accessors of the boxes, made on first use over the boxes
// that start-up opened in BoxStore::instance(); asking before they are open is
// a programming error (std::logic_error). A test may set its own instance in
// the container first.
AppStorage& appStorageProvider(ServiceContainer& services);
NodesCache& nodesCacheProvider(ServiceContainer& services);
ProcessRulesCache& processRulesCacheProvider(ServiceContainer& services);

}  // namespace zelk
