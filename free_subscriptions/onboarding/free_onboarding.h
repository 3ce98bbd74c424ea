#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "core/base/shared_result.h"

namespace zelk {

// Stores a new value of the first-use mark ("free_onboarding_v1").
using StoreOnboardingMark = std::function<SharedResult<>(const QString& value)>;

// The first-use mark at start-up: with no stored value, "pending" on a fresh
// install and "complete" otherwise; a stored "pending" on a later start
// becomes "complete", so the offer lives for one run only; anything else
// stays. Completes when the write, if any, is done.
SharedResult<> initializeFreeOnboarding(std::optional<QString> stored, bool freshInstall,
                                        StoreOnboardingMark store);

}  // namespace zelk
