#include "core/i18n/plural_text.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/i18n/app_i18n.h"

namespace zelk {

namespace {

// Chinese text -> language -> form name -> text.
using CountTable = QHash<QString, QHash<QString, QHash<QString, QString>>>;

const CountTable& countTable() {
  static const CountTable table = [] {
    CountTable built;
    QFile file(QStringLiteral(":/zelk/i18n/count_texts.json"));
    if (!file.open(QIODevice::ReadOnly)) return built;
    const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : rows) {
      const QJsonObject row = value.toObject();
      const QString chinese = row.value(QStringLiteral("zh")).toString();
      if (chinese.isEmpty() || built.contains(chinese)) continue;
      auto& languages = built[chinese];
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (!it->isObject()) continue;
        const QJsonObject forms = it->toObject();
        for (auto form = forms.begin(); form != forms.end(); ++form)
          languages[it.key()][form.key()] = form->toString();
      }
    }
    return built;
  }();
  return table;
}

}  // namespace

PluralForm pluralForm(const QString& language, qint64 n) {
  const QString code = AppI18n::normalize(language);
  const qint64 a = n < 0 ? -n : n;
  const qint64 mod10 = a % 10;
  const qint64 mod100 = a % 100;
  // No categories: every count reads the same.
  static const QStringList invariable{QStringLiteral("zh"), QStringLiteral("ko"), QStringLiteral("ja"),
                                      QStringLiteral("th"), QStringLiteral("vi"), QStringLiteral("id")};
  if (invariable.contains(code)) return PluralForm::other;
  if (code == QLatin1String("ru")) {
    if (mod10 == 1 && mod100 != 11) return PluralForm::one;
    if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return PluralForm::few;
    return PluralForm::many;
  }
  if (code == QLatin1String("ar")) {
    if (a == 0) return PluralForm::zero;
    if (a == 1) return PluralForm::one;
    if (a == 2) return PluralForm::two;
    if (mod100 >= 3 && mod100 <= 10) return PluralForm::few;
    if (mod100 >= 11) return PluralForm::many;
    return PluralForm::other;
  }
  // Zero counts with one in Hindi and Portuguese.
  if (code == QLatin1String("hi") || code == QLatin1String("pt")) {
    if (a <= 1) return PluralForm::one;
  } else if (a == 1) {
    return PluralForm::one;
  }
  // Whole millions take "de" in Spanish, Italian and Portuguese ("1 millón de").
  const bool millions = a != 0 && a % 1000000 == 0;
  if (millions && (code == QLatin1String("es") || code == QLatin1String("it") || code == QLatin1String("pt")))
    return PluralForm::many;
  return PluralForm::other;
}

QString pluralFormName(PluralForm form) {
  switch (form) {
    case PluralForm::zero:
      return QStringLiteral("zero");
    case PluralForm::one:
      return QStringLiteral("one");
    case PluralForm::two:
      return QStringLiteral("two");
    case PluralForm::few:
      return QStringLiteral("few");
    case PluralForm::many:
      return QStringLiteral("many");
    case PluralForm::other:
      break;
  }
  return QStringLiteral("other");
}

QString pickCount(qint64 n, const QString& englishOne, const QString& englishOther, const QString& language,
                  const QString& chinese) {
  const QString code = AppI18n::normalize(language);
  const PluralForm form = pluralForm(code, n);
  QString text;
  if (code == QLatin1String("zh")) {
    text = chinese;
  } else if (code == QLatin1String("en")) {
    text = form == PluralForm::one ? englishOne : englishOther;
  } else {
    text = form == PluralForm::one ? englishOne : englishOther;
    const auto row = countTable().constFind(chinese);
    if (row != countTable().constEnd()) {
      const auto forms = row->constFind(code);
      if (forms != row->constEnd()) {
        text = forms->value(pluralFormName(form), forms->value(QStringLiteral("other"), text));
      }
    }
  }
  return text.replace(QLatin1String("{count}"), QString::number(n));
}

}  // namespace zelk
