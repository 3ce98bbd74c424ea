#pragma once

#include <cstdint>
#include <functional>

#include <QPushButton>
#include <QString>

#include "core/base/state.h"
#include "features/nodes/models/subscription_connection_progress.h"

namespace zelk {

// "Waiting", "Updating", "Testing 3/12", "Connecting 2/5", or "Connect" while
// no run goes on, in the language of `context`.
QString subscriptionConnectionLabel(const SubscriptionConnectionProgress& progress,
                                    const QObject* context = nullptr);
// A run is under way (neither idle nor failed).
bool subscriptionRunActive(const SubscriptionConnectionProgress& progress);

// Connects one subscription. While any subscription runs every such button is
// disabled; the running subscription's own button shows the progress.
class SubscriptionConnectButton final : public QPushButton {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 156;

  SubscriptionConnectButton(std::int64_t subscriptionId, std::function<void()> onPress, bool enabled,
                            State<SubscriptionConnectionProgress>& progress, QWidget* parent = nullptr);

  bool isBusy() const;
  QString label() const { return m_label; }
  void setAllowed(bool enabled);
  // The width of everything but the label: padding, icon and gap.
  int chrome() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();

  std::int64_t m_id;
  std::function<void()> m_onPress;
  bool m_allowed;
  State<SubscriptionConnectionProgress>& m_progress;
  QString m_label;
};

}  // namespace zelk
