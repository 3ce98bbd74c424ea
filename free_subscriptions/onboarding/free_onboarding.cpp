#include "free_subscriptions/onboarding/free_onboarding.h"

namespace zelk {

SharedResult<> initializeFreeOnboarding(std::optional<QString> stored, bool freshInstall,
                                        StoreOnboardingMark store) {
  if (!stored) return store(freshInstall ? QStringLiteral("pending") : QStringLiteral("complete"));
  if (*stored == QStringLiteral("pending") && !freshInstall) return store(QStringLiteral("complete"));
  return SharedResult<>::completed();
}

}  // namespace zelk
