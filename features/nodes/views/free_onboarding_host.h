#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"
#include "free_subscriptions/views/free_subscription_views.h"

namespace zelk {

// What the first-use host reads and reaches.
struct FreeOnboardingHostInputs {
  // The stored "free_onboarding_v1" as text; none when absent or not text.
  std::function<std::optional<QString>()> readMark;
  // Stores "complete"; completes when written.
  std::function<SharedResult<>(const QString& value)> writeMark;
  // True once the node and group lists have loaded and any of them, or the
  // subscriptions, is not empty.
  std::function<SharedResult<bool>()> hasExistingData;
  // Opens the import dialog on the free or the manual tab; completes when it closes.
  std::function<SharedResult<>(QWidget* context, bool free)> openImport;
  // The process-wide language's pick of a Chinese and an English text.
  FreeTranslate translate;
  // The refresh scheduler's active flag.
  std::function<void(bool)> setSchedulerActive;
  FreeSubscriptionViews* views = nullptr;
};

// Around the page content for the whole run: builds the free-subscription
// package's first-use gate with this application's inputs, and wakes the
// subscription refresh scheduler at every change of the application's state.
class FreeOnboardingHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kMarkKey = "free_onboarding_v1";

  FreeOnboardingHost(FreeOnboardingHostInputs inputs, QObject* navigationRoot, QWidget* child,
                     QWidget* parent = nullptr);

  // The gate's inputs as this host gives them (for the gate and for tests).
  const FreeOnboardingGateInputs& gateInputs() const { return m_gate; }

 private:
  FreeOnboardingHostInputs m_in;
  FreeOnboardingGateInputs m_gate;
  QPointer<QWidget> m_child;
};

}  // namespace zelk
