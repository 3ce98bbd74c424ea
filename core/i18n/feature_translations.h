#pragma once

#include <optional>

#include <QString>

namespace zelk {

// The account, security, connection, node, subscription, policy and geo-data
// texts: the text at `language`'s place in the translation order, or nothing
// (also for zh and en, and for a row that lacks a language).
std::optional<QString> featureTranslation(const QString& chinese, const QString& language);

}  // namespace zelk
