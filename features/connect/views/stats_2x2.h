#pragma once

#include <QWidget>

#include "core/base/state.h"
#include "features/connect/models/dashboard_vm.h"

class QLabel;

namespace zelk {

// The four live metrics over the map: latency, download and upload rate, the
// month's traffic.
class Stats2x2 final : public QWidget {
  Q_OBJECT
 public:
  explicit Stats2x2(State<DashboardVm>& vm, QWidget* parent = nullptr);

  // The value and unit texts of a cell: "latency", "download", "upload", "month".
  QString valueText(const QString& cell) const;
  QString unitText(const QString& cell) const;
  QColor valueColor(const QString& cell) const;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Cell {
    QLabel* label;
    QLabel* value;
    QLabel* unit;
  };
  void refresh();
  void fitValues();
  const Cell* cell(const QString& name) const;

  State<DashboardVm>& m_vm;
  Cell m_cells[4]{};
};

}  // namespace zelk
