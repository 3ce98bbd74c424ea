#pragma once

#include <optional>
#include <utility>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace zelk {

// The constant lookup tables behind every translated text. They are kept as
// JSON data files (one row per line, one member per language code) and built
// into the program as resources; `builtIn()` parses them once.
//
// A data file is a JSON array of row objects:
//   dotted-key tables:    {"key": "nav.nodes", "zh": "节点", "en": "Nodes", "ru": "Узлы", ...}
//   Chinese-keyed tables: {"zh": "重新连接", "en": "Reconnect", "ru": "...", ...}
// In a Chinese-keyed table "en" only documents the English half used at the
// place of use; lookups never read it. A repeated key keeps its first row.
class TranslationTables {
 public:
  using Row = QHash<QString, QString>;  // language code -> text

  // The tables built into the program.
  static const TranslationTables& builtIn();

  // Builds tables from the JSON texts of the five data files; a file that is
  // not a JSON array gives an empty table and its problem in `errors()`.
  static TranslationTables fromJson(const QByteArray& appChineseTexts, const QByteArray& appKeyTexts,
                                    const QByteArray& featureTexts, const QByteArray& desktopFeatureTexts,
                                    const QByteArray& desktopKeyTexts);

  // Chinese text -> row of the 14 translated languages.
  const Row* appChineseText(const QString& chinese) const;
  // Dotted key -> row of all 16 languages.
  const Row* appKeyText(const QString& key) const;
  // The rows of the key table in table order, for the search by Chinese content.
  const QList<std::pair<QString, Row>>& appKeyRows() const { return m_appKeyRows; }
  const Row* desktopKeyText(const QString& key) const;
  // Chinese text -> the 14 texts in translation order; only complete rows
  // are kept, since an incomplete one translates nothing.
  const QStringList* featureText(const QString& chinese) const;
  const QStringList* desktopFeatureText(const QString& chinese) const;

  const QStringList& errors() const { return m_errors; }

 private:
  QHash<QString, Row> m_appChinese;
  QList<std::pair<QString, Row>> m_appKeyRows;
  QHash<QString, qsizetype> m_appKeyIndex;
  QHash<QString, QStringList> m_feature;
  QHash<QString, QStringList> m_desktopFeature;
  QHash<QString, Row> m_desktopKeys;
  QStringList m_errors;
};

}  // namespace zelk
