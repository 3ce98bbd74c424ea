#pragma once

#include <optional>

#include <QPointer>
#include <QWidget>

#include "ui/services/neighbour_services.h"
#include "core/base/service_container.h"

class QLabel;
class QVariantAnimation;

namespace zelk {

class OverflowTooltipText;

// The connection card at the top of the sidebar; a click leads to the dashboard.
class SidebarStatusCard : public QWidget {
  Q_OBJECT
 public:
  SidebarStatusCard(ServiceContainer& services, QWidget* parent = nullptr);

  static QString _statusLabel(const QObject* context, app::MihomoStatus status);
  // The large second line: a short word that differs from the status label.
  static QString headline(const QObject* context, app::MihomoStatus status, bool failing);
  static QColor statusColor(app::MihomoStatus status);
  // The notice a change of the view model calls for: a connection that is up
  // and fails (the node stops answering, the core exits), never a failure
  // that an action of the user reports itself.
  static std::optional<QString> failureNotice(const app::StatusCardVm& before,
                                              const app::StatusCardVm& after);

  // The view model as last shown; for tests and the rebuild.
  const app::StatusCardVm& shown() const { return m_vm; }

 signals:
  void clicked();

 public slots:
  void rebuild();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::shared_ptr<const bool> m_alive;
  QPointer<app::StatusCardVmSource> m_source;
  QPointer<app::ConnectionTicker> m_ticker;
  app::StatusCardVm m_vm;
  class PulseDot* m_dot = nullptr;
  OverflowTooltipText* m_statusText = nullptr;
  QLabel* m_bigText = nullptr;
  OverflowTooltipText* m_reason = nullptr;
  QWidget* m_exitRow = nullptr;
  QWidget* m_exitIconSlot = nullptr;
  OverflowTooltipText* m_exitName = nullptr;
  QLabel* m_lastRow = nullptr;
};

// Hours, minutes and seconds, each at least two digits, joined by colons; the
// hours do not wrap at 24.
QString formatConnectedTime(std::chrono::seconds duration);

}  // namespace zelk
