#pragma once

#include <optional>

#include <QString>

namespace zelk {

// The package's own translations of the onboarding dialog and of the
// subscription-connection texts, keyed by the exact Chinese text. Gives none
// for zh, en and any code outside the 14 translated languages, and for a text
// that has no row.
std::optional<QString> onboardingTranslation(const QString& chinese, const QString& languageCode);

// Makes `AppI18n::pick` ask this table before every other one. Called once at
// start-up.
void installOnboardingTranslation();

}  // namespace zelk
