#include "features/promotion/models/promotion.h"

namespace zelk {

namespace {

QString text(const nlohmann::json& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace

QString promotionLocale(const QString& locale) {
  const QString normalized = locale.trimmed().toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
  return normalized.section(QLatin1Char('_'), 0, 0) == QLatin1String("zh") ? QStringLiteral("zh")
                                                                           : QStringLiteral("en");
}

QString localizedPromotionText(const nlohmann::json& value, const QString& locale) {
  if (value.is_null()) return {};
  if (value.is_string()) return text(value).trimmed();
  if (!value.is_object()) throw PromotionFormatError("Invalid promotion text");
  const std::string code = promotionLocale(locale).toStdString();
  auto entry = value.find(code);
  if ((entry == value.end() || entry->is_null()) && code == "zh") entry = value.find("en");
  if (entry == value.end() || entry->is_null()) return {};
  if (!entry->is_string()) throw PromotionFormatError("Invalid promotion translation");
  return text(*entry).trimmed();
}

QList<Promotion> Promotion::parseList(const nlohmann::json& value, const QString& locale) {
  if (!value.is_array()) throw PromotionFormatError("Invalid promotions response");
  QList<Promotion> list;
  for (const nlohmann::json& item : value) {
    if (!item.is_object()) throw PromotionFormatError("Invalid promotion");
    auto title = item.find("title");
    if (title == item.end() || title->is_null()) title = item.find("name");
    auto description = item.find("description");
    auto url = item.find("url");
    if (url == item.end() || !url->is_string()) throw PromotionFormatError("Invalid promotion");
    Promotion promotion;
    promotion.name = title == item.end() ? QString() : localizedPromotionText(*title, locale);
    promotion.description =
        description == item.end() ? QString() : localizedPromotionText(*description, locale);
    promotion.url = text(*url).trimmed();
    if (promotion.name.isEmpty() || promotion.url.isEmpty()) throw PromotionFormatError("Invalid promotion");
    list.append(promotion);
  }
  return list;
}

nlohmann::ordered_json Promotion::toJson() const {
  return {
      {"name", name.toStdString()}, {"description", description.toStdString()}, {"url", url.toStdString()}};
}

}  // namespace zelk
