#pragma once

#include <cstdint>
#include <functional>

#include <QAbstractButton>

#include "core/base/state.h"
#include "features/connect/state/connection_outlet_state.h"

class QTimer;

namespace zelk {

// The progress of a subscription run as a short label: the phase, with the
// counts while testing or connecting; the idle text otherwise.
QString subscriptionConnectionLabel(const QObject* context, const SubscriptionConnectionProgress& progress);

// "Connect subscription" for one subscription, or the run's progress with a
// spinner while that subscription connects. It can be pressed only when the
// owner enables it and no subscription run is under way.
class SubscriptionConnectButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kMaxLabelWidth = 156;

  SubscriptionConnectButton(std::int64_t subscriptionId, std::function<void()> action, bool enabled,
                            State<SubscriptionConnectionProgress>& progress, QWidget* parent = nullptr);

  void setOwnerEnabled(bool enabled);
  bool isBusy() const;
  QString label() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  std::int64_t m_id;
  std::function<void()> m_action;
  bool m_ownerEnabled;
  State<SubscriptionConnectionProgress>& m_progress;
  QTimer* m_spinner;
  int m_phase = 0;
};

}  // namespace zelk
