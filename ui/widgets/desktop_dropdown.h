#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QColor>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "ui/widgets/dropdown_placement.h"

class QLabel;

namespace zelk {

class OverflowTooltipText;

// Text style of the field and of its menu rows; unset members take the defaults.
struct DesktopDropdownTextStyle {
  std::optional<int> size;
  std::optional<int> weight;
  std::optional<QColor> color;
};

// How the closed field is dressed.
struct DesktopDropdownDecoration {
  QString label;
  QString hintText;
  std::optional<DesktopDropdownTextStyle> hintStyle;  // default: 12, disabled colour
  std::optional<char32_t> prefixIcon;                 // icon-font code point
  std::optional<QMargins> contentPadding;
};

template <typename T>
struct DesktopDropdownOption {
  T value;
  QString label;                         // shown in the menu
  std::optional<QString> selectedLabel;  // shown in the closed field instead of `label`
  bool enabled = true;
};

// The value-independent half of `DesktopDropdown`: the field, its menu in the
// window's overlay and the menu's placement.
class DesktopDropdownBase : public QWidget {
  Q_OBJECT
 public:
  struct Row {
    QString label;
    std::optional<QString> selectedLabel;
    bool enabled = true;
    bool operator==(const Row&) const = default;
  };

  ~DesktopDropdownBase() override;

  void setDecoration(const DesktopDropdownDecoration& decoration);
  void setTextStyle(const std::optional<DesktopDropdownTextStyle>& style);
  void setMenuMaxHeight(qreal height);

  bool isMenuOpen() const { return !m_overlay.isNull(); }
  // The open menu card, or nullptr.
  QWidget* menu() const;
  // Where the menu was last placed.
  std::optional<DropdownMenuPlacement> lastPlacement() const { return m_lastPlacement; }
  int selectedIndex() const { return m_selected; }
  // The selected option's menu label; empty when nothing is selected.
  QString selectedLabel() const;
  bool isInteractive() const { return m_interactive; }
  // The text the closed field shows.
  OverflowTooltipText* shownText() const { return m_text; }
  // Font size of the field and the menu rows before text scaling.
  qreal fontSize() const;

  void closeMenu();

 protected:
  explicit DesktopDropdownBase(QWidget* parent);

  // The menu rows as shown now.
  const QList<Row>& shownRows() const { return m_rows; }
  // The owner's rebuild. A menu that is open closes after the next frame when
  // anything that it shows changed.
  void applyState(QList<Row> rows, int selected, bool interactive, bool valueChanged);
  virtual void choose(int index) = 0;

  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class DropdownMenuRow;
  void openMenu();
  void closeMenuAfterFrame();
  void rowClicked(int index);
  void refreshField();
  QFont textFont() const;
  void watchWindow();

  QList<Row> m_rows;
  int m_selected = -1;
  bool m_interactive = false;
  DesktopDropdownDecoration m_decoration;
  std::optional<DesktopDropdownTextStyle> m_style;
  qreal m_menuMaxHeight = 288;
  std::optional<DropdownMenuPlacement> m_lastPlacement;

  QLabel* m_label = nullptr;
  QLabel* m_prefix = nullptr;
  OverflowTooltipText* m_text = nullptr;
  QLabel* m_arrow = nullptr;
  QPointer<QWidget> m_overlay;
  QPointer<QWidget> m_watchedWindow;
};

// A drop-down field for values of T. Choosing an enabled option calls
// `onChanged` (also for the current value); the field shows the new value
// only when its owner passes it back through `setState`.
template <typename T>
class DesktopDropdown : public DesktopDropdownBase {
 public:
  using Option = DesktopDropdownOption<T>;
  using OnChanged = std::function<void(const T&)>;

  DesktopDropdown(std::optional<T> value, QList<Option> options, OnChanged onChanged,
                  const DesktopDropdownDecoration& decoration = {},
                  const std::optional<DesktopDropdownTextStyle>& style = std::nullopt,
                  qreal menuMaxHeight = 288, QWidget* parent = nullptr)
      : DesktopDropdownBase(parent) {
    setDecoration(decoration);
    setTextStyle(style);
    setMenuMaxHeight(menuMaxHeight);
    setState(std::move(value), std::move(options), std::move(onChanged));
  }

  // No `onChanged` disables the field.
  void setState(std::optional<T> value, QList<Option> options, OnChanged onChanged) {
    const bool valueChanged = m_initialized && value != m_value;
    // Rows of long lists pass the same shared options on every rebind (a
    // target menu holds a thousand): the menu rows are then the ones shown.
    const bool sameOptions =
        m_initialized && options.size() == m_options.size() && options.constData() == m_options.constData();
    m_initialized = true;
    m_value = std::move(value);
    m_options = std::move(options);
    m_onChanged = std::move(onChanged);
    int selected = -1;
    if (m_value.has_value()) {
      for (qsizetype i = 0; i < m_options.size(); ++i) {
        if (m_options.at(i).value == *m_value) {
          selected = static_cast<int>(i);
          break;
        }
      }
    }
    if (sameOptions) {
      applyState(shownRows(), selected, static_cast<bool>(m_onChanged), valueChanged);
      return;
    }
    QList<Row> rows;
    rows.reserve(m_options.size());
    // Read through a const view: a loop over the list itself would copy the
    // shared options, and the next rebind would no longer know them.
    const QList<Option>& shown = std::as_const(m_options);
    for (const Option& option : shown) rows.append(Row{option.label, option.selectedLabel, option.enabled});
    // A change of an option's value alone is news to an open menu too.
    const bool valuesChanged = !sameValues(m_lastValues);
    m_lastValues.clear();
    for (const Option& option : shown) m_lastValues.append(option.value);
    applyState(std::move(rows), selected, static_cast<bool>(m_onChanged), valueChanged || valuesChanged);
  }
  void setValue(std::optional<T> value) { setState(std::move(value), m_options, m_onChanged); }

  const std::optional<T>& value() const { return m_value; }
  const QList<Option>& options() const { return m_options; }

 protected:
  void choose(int index) override {
    if (!m_onChanged || index < 0 || index >= m_options.size()) return;
    const OnChanged onChanged = m_onChanged;  // the owner may rebuild us inside the call
    const T value = m_options.at(index).value;
    onChanged(value);
  }

 private:
  bool sameValues(const QList<T>& values) const {
    if (values.size() != m_options.size()) return false;
    for (qsizetype i = 0; i < values.size(); ++i) {
      if (!(values.at(i) == m_options.at(i).value)) return false;
    }
    return true;
  }

  bool m_initialized = false;
  std::optional<T> m_value;
  QList<Option> m_options;
  QList<T> m_lastValues;
  OnChanged m_onChanged;
};

}  // namespace zelk
