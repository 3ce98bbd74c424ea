#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "features/promotion/models/promotion.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace zelk {

class DesktopToolbar;
class PromotionRepository;

// The page of route "/promotion": the cached list at once, then the fresh one.
class PromotionScreen : public QWidget {
  Q_OBJECT
 public:
  // Asks the system to open a link; false when it could not.
  using LinkOpener = std::function<bool(const QUrl& url)>;
  // Shows a transient notice over the page.
  using NoticeSink = std::function<void(QWidget* page, const QString& text)>;

  explicit PromotionScreen(PromotionRepository& repository, LinkOpener opener = {}, NoticeSink notice = {},
                           QWidget* parent = nullptr);

  // Opens a promotion's link: only http and https links reach the system.
  void openPromotion(const Promotion& promotion);

  const QString& language() const { return m_language; }
  const std::optional<QList<Promotion>>& shownList() const { return m_list; }
  const std::optional<QString>& error() const { return m_error; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void syncLanguage();
  void refresh();
  void retry();
  void render();
  QWidget* makeCard(const Promotion& promotion);

  PromotionRepository& m_repository;
  LinkOpener m_opener;
  NoticeSink m_notice;
  QString m_language;
  std::optional<QList<Promotion>> m_list;
  std::optional<QString> m_error;
  quint64 m_generation = 0;

  DesktopToolbar* m_toolbar = nullptr;
  QStackedWidget* m_body = nullptr;
  QWidget* m_progress = nullptr;
  QPushButton* m_reload = nullptr;
  QLabel* m_empty = nullptr;
  QLabel* m_unconfigured = nullptr;
  QWidget* m_listPage = nullptr;
  QVBoxLayout* m_cards = nullptr;
};

}  // namespace zelk
