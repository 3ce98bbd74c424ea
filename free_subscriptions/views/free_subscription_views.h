#pragma once

#include <functional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"
#include "free_subscriptions/catalog/free_subscription_catalog.h"

namespace zelk {

// A translator of a Chinese text and an English text, in that order.
using FreeTranslate = std::function<QString(const QString& chinese, const QString& english)>;

// What the import dialog hands to the free catalog panel, in the panel's order.
struct FreeSubscriptionPanelInputs {
  FreeSubscriptionCatalog* catalog = nullptr;
  std::function<SharedResult<std::set<QString>>()> storedUrls;
  // Imports one entry; the node count of the new subscription.
  std::function<SharedResult<int>(const FreeSubscription& entry)> importEntry;
  FreeTranslate translate;
  std::function<void(bool busy)> onBusy;
  // Given only when the dialog came from the empty sidebar.
  std::function<SharedResult<>(const std::vector<FreeSubscription>& added, int nodeCount)> sidebarImport;
  std::function<SharedResult<>(const FreeSubscription& entry)> connect;
};

// What the first-use host hands to the onboarding gate, in the gate's order.
struct FreeOnboardingGateInputs {
  QWidget* child = nullptr;
  QObject* navigationRoot = nullptr;
  std::function<bool()> isPending;
  std::function<SharedResult<>()> markComplete;
  std::function<SharedResult<bool>()> hasExistingData;
  std::function<SharedResult<>(bool free)> openImport;
  FreeTranslate translate;
  bool firstOption = true;
  bool secondOption = false;
  std::function<void(bool)> onLifecycleChange;
};

// The free-subscription package's two views, made through the application's
// container so the package can replace the stand-ins.
class FreeSubscriptionViews : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The catalog panel of the import dialog's free tab.
  virtual QWidget* makePanel(FreeSubscriptionPanelInputs inputs, QWidget* parent) = 0;
  // The first-use gate around the page content; it shows `inputs.child`.
  virtual QWidget* makeGate(FreeOnboardingGateInputs inputs, QWidget* parent) = 0;
};

}  // namespace zelk
