#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace zelk::gvariant {

// The GVariant text form that `gsettings` prints and parses, for the few value
// kinds the desktop's proxy keys use. Values never pass through a shell, but
// `gsettings set` parses its value argument, so every text is quoted here.
QString quote(const QString& text);
QString stringArray(const QStringList& items);

std::optional<QString> parseString(const QString& text);
std::optional<QStringList> parseStringArray(const QString& text);
std::optional<int> parseInt(const QString& text);

}  // namespace zelk::gvariant
