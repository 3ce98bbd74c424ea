#pragma once

#include <optional>

#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/base/service_container.h"

class QLabel;
class QVBoxLayout;
class QVariantAnimation;

namespace zelk {

class Router;
class SidebarStatusCard;

// One navigation entry: its path, its label (a dotted key, or an
// English/Chinese pair when it has no key) and its icon.
struct NavEntry {
  QString path;
  QString key;
  QString english;
  QString chinese;
  char32_t icon;
};

struct NavSection {
  QString key;
  QList<NavEntry> entries;
};

// The navigation sections in their order.
const QList<NavSection>& sidebarSections();

// The navigation column at the left of every page: the status card, the
// sections, the free-import item while there is nothing to connect through,
// and the network-sharing footer.
class Sidebar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 150;

  Sidebar(ServiceContainer& services, Router& router, QWidget* parent = nullptr);

  // The matched path of the current location (no query).
  void setLocation(const QString& path);
  QString location() const { return m_location; }
  // The path of the selected entry; none when the location is no entry's.
  std::optional<QString> selectedPath() const;
  bool freeImportVisible() const;
  SidebarStatusCard* statusCard() const { return m_card; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  void updateFreeImport();

  std::shared_ptr<const bool> m_alive;
  ServiceContainer* m_services;
  QPointer<Router> m_router;
  QString m_location;
  SidebarStatusCard* m_card = nullptr;
  QList<class NavEntryButton*> m_entries;
  QList<QLabel*> m_sectionTitles;
  class FreeImportItem* m_freeImport = nullptr;
};

}  // namespace zelk
