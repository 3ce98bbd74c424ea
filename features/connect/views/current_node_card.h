#pragma once

#include <functional>

#include <QAbstractButton>
#include <QToolButton>
#include <QWidget>

#include "core/base/state.h"
#include "features/connect/models/dashboard_vm.h"

class QHBoxLayout;
class QLabel;

namespace zelk {

class OverflowTooltipText;

// One picker button of the outlet card: icon and label, or the icon alone
// with the label as tooltip when compact; highlighted in the accent colour.
class OutletActionButton final : public QToolButton {
  Q_OBJECT
 public:
  OutletActionButton(const QString& objectName, char32_t glyph, QWidget* parent = nullptr);
  void setState(const QString& label, bool highlighted, bool compact);
  bool isHighlighted() const { return m_highlighted; }
  bool isCompact() const { return m_compact; }

 private:
  char32_t m_glyph;
  bool m_highlighted = false;
  bool m_compact = false;
};

// The policy part of the card: caption, route icon and the policy's name.
class OutletPolicyButton final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit OutletPolicyButton(QWidget* parent = nullptr);
  void setTexts(const QString& caption, const QString& name);
  QString name() const { return m_name; }
  bool nameIsCut() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect nameRect() const;
  QString m_caption;
  QString m_name;
};

// One outlet line: a leading tile (flag or group icon), caption, name, detail.
class OutletRow final : public QWidget {
  Q_OBJECT
 public:
  OutletRow(const QString& objectName, QWidget* parent = nullptr);
  void setContent(const QString& caption, const QString& name, const QString& detail, const QString& country,
                  bool group);
  // Puts a failure's reason in place of the detail line (in red, the whole
  // text in its tooltip and for screen readers); empty restores the detail.
  void setReason(const QString& reason);
  QString caption() const;
  QString name() const;
  QString detail() const;
  bool showsGroupIcon() const { return m_group; }
  QString country() const { return m_country; }

 private:
  QHBoxLayout* m_row = nullptr;
  QWidget* m_tile = nullptr;
  OverflowTooltipText* m_caption = nullptr;
  OverflowTooltipText* m_name = nullptr;
  OverflowTooltipText* m_detail = nullptr;
  QString m_country;
  bool m_group = false;
  bool m_hasTile = false;
};

// The strip under the map: where traffic leaves (front proxy, exit node or
// group, subscription), the four outlet pickers, the policy and the hero.
class CurrentNodeCard final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> pickNode;
    std::function<void()> pickSubscription;
    std::function<void()> pickGroup;
    std::function<void()> pickFrontProxy;
    std::function<void()> pickPolicy;
  };

  CurrentNodeCard(State<DashboardVm>& vm, Actions actions, QWidget* hero,
                  std::function<qreal()> textScale = nullptr, QWidget* parent = nullptr);

  QString captionText() const;
  OutletRow* exitRow() const { return m_exitRow; }
  OutletRow* frontProxyRow() const { return m_frontRow; }
  OutletActionButton* button(const QString& which) const;  // node, subscription, group, front-proxy
  OutletPolicyButton* policyButton() const { return m_policy; }
  bool buttonsCompact() const;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();

  State<DashboardVm>& m_vm;
  Actions m_actions;
  std::function<qreal()> m_textScale;
  OverflowTooltipText* m_caption = nullptr;
  OutletActionButton* m_buttons[4]{};
  OutletRow* m_frontRow = nullptr;
  QWidget* m_frontSeparator = nullptr;
  OutletRow* m_exitRow = nullptr;
  OutletPolicyButton* m_policy = nullptr;
};

}  // namespace zelk
