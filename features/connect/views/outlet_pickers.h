#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QFrame>

#include "core/base/shared_result.h"
#include "features/connect/state/connection_seams.h"
#include "features/nodes/models/node_group.h"
#include "features/policy/models/policy.h"

class QVBoxLayout;

namespace zelk {

// One row of a picker dialog: a leading glyph (or emoji), a title and a
// subtitle on one line each, and a trailing mark.
class PickerChoiceRow final : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Mark { selected, unselected, chevron };
  PickerChoiceRow(QString leading, bool leadingIsGlyph, QString title, QString subtitle, Mark mark,
                  QWidget* parent = nullptr);
  void setSubtitle(const QString& subtitle);
  QString title() const { return m_title; }
  QString subtitle() const { return m_subtitle; }
  Mark mark() const { return m_mark; }
  bool titleIsCut() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect titleRect() const;
  QString m_leading;
  bool m_glyph;
  QString m_title;
  QString m_subtitle;
  Mark m_mark;
};

// The frame of the dashboard's small picker dialogs: a title, rows and Cancel.
class PickerDialog : public QFrame {
  Q_OBJECT
 public:
  PickerDialog(const QString& objectName, const QString& title, int width, const QObject* textContext,
               QWidget* parent = nullptr);
  // Opens this dialog over the window of `context`; completes with the index
  // of the row chosen, none when cancelled or dismissed.
  SharedResult<std::optional<int>> open(const QWidget* context);
  void addRow(PickerChoiceRow* row);
  // Shown in place of the rows.
  void setEmptyText(const QString& text);
  const std::vector<PickerChoiceRow*>& rows() const { return m_rows; }
  QAbstractButton* cancelButton() const { return m_cancel; }
  void setContentHeight(int height);
  void choose(int index);

 private:
  QVBoxLayout* m_rowsLayout = nullptr;
  QWidget* m_content = nullptr;
  std::vector<PickerChoiceRow*> m_rows;
  QAbstractButton* m_cancel = nullptr;
  std::optional<int> m_chosen;
};

// The group dialog: one row per group with its strategy and live member count.
class GroupPickerDialog final : public PickerDialog {
  Q_OBJECT
 public:
  GroupPickerDialog(std::vector<NodeGroup> groups, std::optional<std::int64_t> currentId,
                    ConnectionNodes& lists, const QObject* textContext, QWidget* parent = nullptr);

 private:
  void refreshCounts();
  std::vector<NodeGroup> m_groups;
  ConnectionNodes& m_lists;
  const QObject* m_textContext;
};

// The policy dialog: emoji, name and description (or the rule count).
class PolicyPickerDialog final : public PickerDialog {
  Q_OBJECT
 public:
  PolicyPickerDialog(const std::vector<Policy>& policies, std::optional<std::int64_t> activeId,
                     const QObject* textContext, QWidget* parent = nullptr);
};

// The subscription dialog: name, node count, chevron; the selected one marked.
class SubscriptionPickerDialog final : public PickerDialog {
  Q_OBJECT
 public:
  SubscriptionPickerDialog(const std::vector<NodeSubscription>& subscriptions,
                           std::optional<std::int64_t> selectedId, const QObject* textContext,
                           QWidget* parent = nullptr);
};

SharedResult<std::optional<NodeSubscription>> showSubscriptionPicker(
    const QWidget* context, std::optional<std::int64_t> selectedId,
    std::vector<NodeSubscription> subscriptions);

// "5 nodes" in the language of `context`.
QString nodeCountText(std::int64_t count, const QObject* context);

}  // namespace zelk
