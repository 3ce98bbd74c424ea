#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "free_subscriptions/catalog/free_subscription_catalog.h"
#include "free_subscriptions/views/free_subscription_views.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelk {

// The maker's free subscriptions inside the import dialog: tick and import
// several at once or one at a time, or connect through one already imported.
// It shows the one catalog's state and drives its refresh and import runs; the
// dialog supplies every action on the node store, the connection and the
// navigation.
class FreeSubscriptionPanel final : public QWidget {
 public:
  FreeSubscriptionPanel(FreeSubscriptionPanelInputs inputs, QWidget* parent = nullptr);
  ~FreeSubscriptionPanel() override;

  // The panel's own flag, or a run of the catalog started elsewhere.
  bool busy() const;
  const std::set<std::int64_t>& selection() const { return m_selection; }

  // Imports the entries in catalog order; nothing while busy.
  void importEntries(std::vector<FreeSubscription> entries);

 private:
  struct Row;

  QString tr(const QString& english, const QString& chinese) const;
  bool isAdded(const FreeSubscription& entry) const;
  void onCatalogChanged();
  void readStoredUrls();
  void render();
  void rebuildRows();
  void entryAction(const FreeSubscription& entry);
  QCoro::Task<> importRun(std::vector<FreeSubscription> entries);

  FreeSubscriptionPanelInputs m_in;
  QPointer<FreeSubscriptionCatalog> m_catalog;
  std::set<std::int64_t> m_selection;
  std::map<std::int64_t, FreeImportResult> m_results;
  std::set<QString> m_storedUrls;
  bool m_busy = false;
  bool m_importFailed = false;
  bool m_firstSelected = false;

  QLabel* m_intro = nullptr;
  QCheckBox* m_selectAll = nullptr;
  QPushButton* m_refresh = nullptr;
  QLabel* m_catalogError = nullptr;
  QWidget* m_list = nullptr;
  QVBoxLayout* m_rowsLayout = nullptr;
  QLabel* m_empty = nullptr;
  QLabel* m_importFailedLine = nullptr;
  QPushButton* m_import = nullptr;
  std::vector<FreeSubscription> m_shown;
  std::vector<std::unique_ptr<Row>> m_rows;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
