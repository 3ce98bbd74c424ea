#pragma once

#include <optional>

#include <QWidget>

#include "core/base/shared_result.h"
#include "free_subscriptions/views/free_subscription_views.h"

namespace zelk {

enum class FreeOnboardingAction { free, own, later };

// Opens the first-use dialog "Start with free nodes" over the window of
// `context`. Gives the chosen action, or none when the dialog was dismissed
// (a click beside it, Escape).
SharedResult<std::optional<FreeOnboardingAction>> showFreeOnboarding(QWidget* context,
                                                                     FreeTranslate translate);

}  // namespace zelk
