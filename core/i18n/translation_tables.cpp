#include "core/i18n/translation_tables.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "core/i18n/app_i18n.h"

namespace zelk {
namespace {

QByteArray readResource(const QString& name) {
  QFile file(QStringLiteral(":/zelk/i18n/") + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Parses one data file into (key, row) pairs in file order.
QList<std::pair<QString, TranslationTables::Row>> parseRows(const QByteArray& json, const QString& keyMember,
                                                            const QString& tableName, QStringList& errors) {
  QList<std::pair<QString, TranslationTables::Row>> rows;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) {
    errors << tableName + QStringLiteral(": not a JSON array (") + error.errorString() + QStringLiteral(")");
    return rows;
  }
  const QJsonArray array = doc.array();
  for (qsizetype i = 0; i < array.size(); ++i) {
    const QJsonObject object = array.at(i).toObject();
    const QString key = object.value(keyMember).toString();
    if (key.isEmpty()) {
      errors << tableName + QStringLiteral(": row %1 has no \"%2\"").arg(i).arg(keyMember);
      continue;
    }
    TranslationTables::Row row;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() == QLatin1String("key") || !it.value().isString()) continue;
      row.insert(it.key(), it.value().toString());
    }
    rows.append({key, row});
  }
  return rows;
}

QHash<QString, TranslationTables::Row> toHash(const QList<std::pair<QString, TranslationTables::Row>>& rows) {
  QHash<QString, TranslationTables::Row> hash;
  hash.reserve(rows.size());
  for (const auto& [key, row] : rows) {
    if (!hash.contains(key)) hash.insert(key, row);
  }
  return hash;
}

QHash<QString, QStringList> toLists(const QList<std::pair<QString, TranslationTables::Row>>& rows) {
  QHash<QString, QStringList> hash;
  hash.reserve(rows.size());
  const QStringList& order = AppI18n::translationOrder();
  for (const auto& [key, row] : rows) {
    if (hash.contains(key)) continue;
    QStringList texts;
    for (const QString& code : order) {
      const auto it = row.constFind(code);
      if (it == row.constEnd()) break;
      texts << *it;
    }
    if (texts.size() == order.size()) hash.insert(key, texts);
  }
  return hash;
}

}  // namespace

const TranslationTables& TranslationTables::builtIn() {
  static const TranslationTables tables = fromJson(readResource(QStringLiteral("app_chinese_texts.json")),
                                                   readResource(QStringLiteral("app_key_texts.json")),
                                                   readResource(QStringLiteral("feature_texts.json")),
                                                   readResource(QStringLiteral("desktop_feature_texts.json")),
                                                   readResource(QStringLiteral("desktop_key_texts.json")));
  return tables;
}

TranslationTables TranslationTables::fromJson(const QByteArray& appChineseTexts,
                                              const QByteArray& appKeyTexts, const QByteArray& featureTexts,
                                              const QByteArray& desktopFeatureTexts,
                                              const QByteArray& desktopKeyTexts) {
  TranslationTables t;
  const QString zh = QStringLiteral("zh");
  const QString key = QStringLiteral("key");
  t.m_appChinese = toHash(parseRows(appChineseTexts, zh, QStringLiteral("appChineseTexts"), t.m_errors));
  // "en" of a Chinese-keyed row documents the place of use; a lookup of
  // language "en" never reaches the tables, so drop it along with "zh".
  for (Row& row : t.m_appChinese) {
    row.remove(zh);
    row.remove(QStringLiteral("en"));
  }
  for (const auto& [rowKey, row] : parseRows(appKeyTexts, key, QStringLiteral("appKeyTexts"), t.m_errors)) {
    if (t.m_appKeyIndex.contains(rowKey)) continue;
    t.m_appKeyIndex.insert(rowKey, t.m_appKeyRows.size());
    t.m_appKeyRows.append({rowKey, row});
  }
  t.m_feature = toLists(parseRows(featureTexts, zh, QStringLiteral("featureTexts"), t.m_errors));
  t.m_desktopFeature =
      toLists(parseRows(desktopFeatureTexts, zh, QStringLiteral("desktopFeatureTexts"), t.m_errors));
  t.m_desktopKeys = toHash(parseRows(desktopKeyTexts, key, QStringLiteral("desktopKeyTexts"), t.m_errors));
  return t;
}

const TranslationTables::Row* TranslationTables::appChineseText(const QString& chinese) const {
  const auto it = m_appChinese.constFind(chinese);
  return it == m_appChinese.constEnd() ? nullptr : &*it;
}

const TranslationTables::Row* TranslationTables::appKeyText(const QString& key) const {
  const auto it = m_appKeyIndex.constFind(key);
  return it == m_appKeyIndex.constEnd() ? nullptr : &m_appKeyRows.at(*it).second;
}

const TranslationTables::Row* TranslationTables::desktopKeyText(const QString& key) const {
  const auto it = m_desktopKeys.constFind(key);
  return it == m_desktopKeys.constEnd() ? nullptr : &*it;
}

const QStringList* TranslationTables::featureText(const QString& chinese) const {
  const auto it = m_feature.constFind(chinese);
  return it == m_feature.constEnd() ? nullptr : &*it;
}

const QStringList* TranslationTables::desktopFeatureText(const QString& chinese) const {
  const auto it = m_desktopFeature.constFind(chinese);
  return it == m_desktopFeature.constEnd() ? nullptr : &*it;
}

}  // namespace zelk
