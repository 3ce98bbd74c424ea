#pragma once

#include <functional>

#include <QPushButton>
#include <QWidget>

#include "core/base/state.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/connect/state/connection_outlet_state.h"
#include "features/connect/views/dashboard_rules.h"

class QStackedLayout;

namespace zelk {

// The hero's big button: connect, disconnect, reconnect or a busy state.
class HeroActionButton final : public QPushButton {
  Q_OBJECT
 public:
  explicit HeroActionButton(QWidget* parent = nullptr);
  void setModel(const HeroButtonModel& model);
  const HeroButtonModel& model() const { return m_model; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  HeroButtonModel m_model;
};

// The right-hand part of the outlet card: the big button, or while a
// subscription connects, its progress with a cancel.
class HeroCard final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> connect;
    std::function<void()> reconnect;
    std::function<void()> disconnect;
  };

  HeroCard(State<DashboardVm>& vm, State<bool>& preflight, State<SubscriptionConnectionProgress>& progress,
           Actions actions, QWidget* parent = nullptr);

  HeroActionButton* button() const { return m_button; }
  QPushButton* cancelButton() const { return m_cancel; }
  bool showsProgress() const;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void press();

  State<DashboardVm>& m_vm;
  State<bool>& m_preflight;
  State<SubscriptionConnectionProgress>& m_progress;
  Actions m_actions;
  QStackedLayout* m_stack = nullptr;
  HeroActionButton* m_button = nullptr;
  QPushButton* m_cancel = nullptr;
};

}  // namespace zelk
