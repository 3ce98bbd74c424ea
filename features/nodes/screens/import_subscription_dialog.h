#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/state/free_subscription_wiring.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/subscriptions_notifier.h"
#include "free_subscriptions/views/free_subscription_views.h"

namespace zelk {

class ModalDialogHost;

// What the import dialog stores through and where it leads.
struct ImportSubscriptionInputs {
  // NodesService.addSubscription: name, URL, interval in seconds; the node count.
  std::function<SharedResult<int>(const QString& name, const QString& url, std::int64_t interval)>
      addSubscription;
  // The "url" of every stored subscription record, untrimmed.
  std::function<std::vector<QString>()> storedUrls;
  // NodesNotifier.refresh().
  std::function<SharedResult<>()> refreshNodes;
  SubscriptionsNotifier* subscriptions = nullptr;
  SidebarFreeImportRequestState* freeImportRequest = nullptr;
  FreeSubscriptionCatalog* catalog = nullptr;
  // Makes the free catalog panel; none shows an empty free tab.
  FreeSubscriptionViews* views = nullptr;
  std::function<SharedResult<>(const NodeSubscription& subscription)> connectSubscription;
  std::function<void(const QString& location)> navigate;
  // Shows the stored subscription of this id on the nodes page.
  std::function<void(std::int64_t id)> showSubscription;
};

// "Import subscription": a manual tab (name, URL) and the free catalog's tab,
// sharing the automatic update interval.
class ImportSubscriptionDialog final : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 560;
  static constexpr int kFreeTabHeight = 460;
  static constexpr int kIntervals[] = {1, 6, 12, 24};

  ImportSubscriptionDialog(ImportSubscriptionInputs inputs, bool initialFree, bool fromEmptySidebar,
                           QWidget* parent = nullptr);

  // State, for tests.
  bool submitting() const { return m_submitting; }
  bool freeBusy() const { return m_freeBusy; }
  bool freeTab() const { return m_freeTab; }
  int intervalHours() const { return m_hours; }
  std::optional<QString> shownError() const { return m_error; }
  QLineEdit* nameField() const { return m_name; }
  QLineEdit* urlField() const { return m_url; }
  QPushButton* submitButton() const { return m_submit; }
  QWidget* panel() const { return m_panel; }

  void submit();
  void setFreeBusy(bool busy);
  // The panel's inputs.
  SharedResult<int> importFreeEntry(const FreeSubscription& entry);
  SharedResult<> useFreeSubscription(const FreeSubscription& entry);
  SharedResult<> checkSidebarImport(const std::vector<FreeSubscription>& entries, int nodeCount);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> submitRun(QPointer<ImportSubscriptionDialog> self, ImportSubscriptionInputs in,
                                 QString name, QString url, std::int64_t interval);
  static QCoro::Task<int> importFreeRun(ImportSubscriptionInputs in, FreeSubscription entry,
                                        std::int64_t interval);
  static QCoro::Task<> useFreeRun(QPointer<ImportSubscriptionDialog> self, ImportSubscriptionInputs in,
                                  FreeSubscription entry);
  static QCoro::Task<> sidebarRun(QPointer<ImportSubscriptionDialog> self, ImportSubscriptionInputs in,
                                  std::vector<FreeSubscription> entries);
  QWidget* buildIntervalChooser(QWidget* parent);
  void refresh();
  void retranslate();
  void closeDialog();
  QString text(const char* english, const char* chinese) const;

  ImportSubscriptionInputs m_in;
  bool m_fromEmptySidebar;
  int m_hours = 6;
  bool m_submitting = false;
  bool m_freeTab = false;
  bool m_freeBusy = false;
  std::optional<QString> m_error;

  QLabel* m_title;
  QToolButton* m_close;
  QPushButton* m_manualChip;
  QPushButton* m_freeChip;
  QStackedWidget* m_tabs;
  QLabel* m_nameCaption;
  QLineEdit* m_name;
  QLabel* m_urlCaption;
  QLineEdit* m_url;
  QLabel* m_urlError;
  QPushButton* m_cancel;
  QPushButton* m_submit;
  QWidget* m_panel = nullptr;
  std::vector<QLabel*> m_intervalCaptions;
  std::vector<std::pair<int, QPushButton*>> m_intervalChips;
};

// Opens the dialog over the window of `context`; completes when it closes.
SharedResult<> showImportSubscriptionDialog(const QWidget* context, ImportSubscriptionInputs inputs,
                                            bool fromEmptySidebar = false, bool initialFree = false);

}  // namespace zelk
