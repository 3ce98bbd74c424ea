#pragma once

#include <functional>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "core/base/state.h"
#include "features/nodes/state/nodes_notifier.h"
#include "ui/widgets/busy_spinner.h"

namespace zelk {

// The percentage a progress bar shows: the fraction times 100, rounded half
// away from zero and held within 0..100.
int nodeTestProgressPercent(double fraction);
// "Total N · <progress> · P%" of a running test.
QString nodeTestProgressText(const QObject* context, const NodeTestProgress& progress);

// One chip of the filter row: blue on a tint when selected, grey otherwise.
class NodesFilterChip : public QPushButton {
  Q_OBJECT
 public:
  NodesFilterChip(const QString& label, std::function<void()> onClick, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool isSelected() const { return m_selected; }

 private:
  bool m_selected = false;
  bool m_marking = false;  // while setSelected sets the check mark
};

// The search field and the six chips above both tabs; it writes the filter
// holder and nothing else.
class NodesFilterRow : public QWidget {
  Q_OBJECT
 public:
  NodesFilterRow(State<NodesFilter>& filter, QWidget* parent = nullptr);

  QLineEdit* search() const { return m_search; }
  NodesFilterChip* chip(int index) const { return m_chips[std::size_t(index)]; }
  void retranslate();

 private:
  void refreshChips();

  State<NodesFilter>& m_filter;
  QLineEdit* m_search;
  std::vector<NodesFilterChip*> m_chips;
};

// The bar shown while a test of many nodes runs.
class NodeTestProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit NodeTestProgressBar(QWidget* parent = nullptr);
  void setProgress(const NodeTestProgress& progress);
  QString text() const;
  int percent() const { return nodeTestProgressPercent(m_progress.fraction()); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  NodeTestProgress m_progress;
  QLabel* m_caption;
  QLabel* m_counts;
  QWidget* m_track;
};

// "Showing N / Total M" under the own-nodes table.
class NodesFooterRow : public QLabel {
  Q_OBJECT
 public:
  explicit NodesFooterRow(QWidget* parent = nullptr);
  void setCounts(int shown, int total);
};

// The failed load: a red alert, "Failed to load", the message (three lines
// at most) and a retry button.
class NodesErrorState : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMessageWidth = 320;
  static constexpr int kMessageLines = 3;

  NodesErrorState(std::function<void()> retry, QWidget* parent = nullptr);
  void setMessage(const QString& message);
  QString shownMessage() const;
  QPushButton* retryButton() const { return m_retry; }

 private:
  QLabel* m_title;
  QLabel* m_message;
  QPushButton* m_retry;
  QString m_full;
};

// The first three lines of `message` as a label `width` wide in `font` shows
// them, the last one cut with an ellipsis when more follows.
QString elideToLines(const QString& message, const QFont& font, int width, int lines);

}  // namespace zelk
