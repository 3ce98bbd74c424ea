#include "free_subscriptions/onboarding/onboarding_translation.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "core/i18n/app_i18n.h"

namespace zelk {
namespace {

// Chinese text -> its texts in translation order, parsed from the built-in
// data file at first use. A repeated key keeps its first row.
const QHash<QString, QStringList>& onboardingRows() {
  static const QHash<QString, QStringList> rows = [] {
    QHash<QString, QStringList> table;
    QFile file(QStringLiteral(":/zelk/free_subscriptions/onboarding_texts.json"));
    if (!file.open(QIODevice::ReadOnly)) return table;
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : array) {
      const QJsonObject row = value.toObject();
      const QString key = row.value(QStringLiteral("zh")).toString();
      if (key.isEmpty() || table.contains(key)) continue;
      QStringList texts;
      for (const QString& code : AppI18n::translationOrder()) texts << row.value(code).toString();
      table.insert(key, texts);
    }
    return table;
  }();
  return rows;
}

}  // namespace

std::optional<QString> onboardingTranslation(const QString& chinese, const QString& languageCode) {
  const qsizetype position = AppI18n::translationOrder().indexOf(languageCode);
  if (position < 0) return std::nullopt;
  const QHash<QString, QStringList>& rows = onboardingRows();
  const auto it = rows.constFind(chinese);
  if (it == rows.constEnd()) return std::nullopt;
  // A row that lacks the language must not blank the text out; the later
  // tables or the English half answer instead.
  if (it->at(position).isEmpty()) return std::nullopt;
  return it->at(position);
}

void installOnboardingTranslation() { AppI18n::setOnboardingTranslation(&onboardingTranslation); }

}  // namespace zelk
