#pragma once

#include <nlohmann/json.hpp>

#include "core/base/service_container.h"
#include "features/promotion/services/promotion_repository.h"

namespace zelk {

class BoxValue;

// The application's PromotionRepository: the maker-API client, the "settings"
// box as its cache and the promotion asset shipped with the program.
PromotionRepository& promotionRepositoryProvider(ServiceContainer& services);

// Stored cache values as JSON and back (lists of maps of texts).
nlohmann::json promotionCacheFromBox(const BoxValue& value);
BoxValue promotionCacheToBox(const nlohmann::ordered_json& value);

}  // namespace zelk
