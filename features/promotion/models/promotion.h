#pragma once

#include <stdexcept>

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

namespace zelk {

// A promotion answer or stored list that does not have the expected shape.
class PromotionFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "zh" for a Chinese locale text ("zh", "zh-Hant", " zh_CN "), else "en".
QString promotionLocale(const QString& locale);

// The text of a promotion field that is a plain text or a map from "zh"/"en"
// to a text; Chinese falls back to English, never the other way round.
QString localizedPromotionText(const nlohmann::json& value, const QString& locale);

// One offer the maker publishes: a title, an optional description and a link.
struct Promotion {
  QString name;
  QString description;
  QString url;

  // Reads the list in order; the first bad element rejects the whole list.
  static QList<Promotion> parseList(const nlohmann::json& value,
                                    const QString& locale = QStringLiteral("en"));
  // The cached form: {"name", "description", "url"}.
  nlohmann::ordered_json toJson() const;

  bool operator==(const Promotion&) const = default;
};

}  // namespace zelk
