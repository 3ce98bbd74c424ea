#pragma once

#include <optional>

#include <QString>

namespace zelk {

// The texts of the desktop views, looked up like featureTranslation().
std::optional<QString> desktopFeatureTranslation(const QString& chinese, const QString& language);

}  // namespace zelk
