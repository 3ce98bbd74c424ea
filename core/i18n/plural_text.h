#pragma once

#include <QString>

namespace zelk {

// The plural categories of whole numbers (the Unicode CLDR cardinal rules).
enum class PluralForm { zero, one, two, few, many, other };

// The category of `n` in `language` (one of the 16 codes; others as English).
PluralForm pluralForm(const QString& language, qint64 n);
// "zero", "one", "two", "few", "many" or "other": the members of a row of
// the count table.
QString pluralFormName(PluralForm form);

// A text about a count, in `language`, with "{count}" replaced by `n`. English
// and Chinese stand at the place of use: `englishOne` for the category one,
// `englishOther` for the rest. The 14 other languages come from the count
// table (core/i18n/plurals/count_texts.json), keyed by the Chinese text, with the
// form of `n`'s category (the row's "other" when it has no such form); a
// language without a row shows the English.
QString pickCount(qint64 n, const QString& englishOne, const QString& englishOther, const QString& language,
                  const QString& chinese);

}  // namespace zelk
