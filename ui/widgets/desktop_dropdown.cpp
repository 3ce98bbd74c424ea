/*
 * Shows a closed field and, on a left-button release, builds a menu card inside an overlay that
 * covers the whole window. The overlay pointer is the single record of whether the menu is open:
 * border, arrow, accessibility state and event filter all read it. Owners push rows and selection
 * in through applyState(); a clicked row travels back through rowClicked() to the subclass's
 * choose(), and the field's own selection stays as it was until the owner pushes again. An open
 * menu is a snapshot, so changed data or a changed window closes it instead of updating it.
 */
#include "ui/widgets/desktop_dropdown.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "ui/theme/theme.h"
#include "ui/widgets/cached_painting.h"
#include "ui/widgets/overflow_tooltip_text.h"

namespace zelk {
namespace {

// 4 pixels between the card's outer edge and the first and last row, its
// 1-pixel border included, so that rows plus 8 fill the card exactly.
constexpr int kMenuBorder = 1;
// The style sheet draws the border, so the row layout adds only the remaining 3 pixels.
// placeDropdownMenu() counts the same 8 in its height: three rows of 36 ask for 116.
constexpr int kMenuPadding = 4 - kMenuBorder;
constexpr int kRowTextInset = 12;

void setStyleSheetIfDifferent(QWidget* widget, const QString& styleSheet) {
  if (widget->styleSheet() != styleSheet) widget->setStyleSheet(styleSheet);
}

// A font that is merely inherited can compare equal, yet would follow later changes of the
// parent's font; the attribute test makes sure that the widget gets one of its own.
void setFontIfDifferent(QWidget* widget, const QFont& font) {
  if (!widget->testAttribute(Qt::WA_SetFont) || widget->font() != font) widget->setFont(font);
}

// isHidden() is the widget's own state. isVisible() is also false while a parent is not shown, so
// comparing with it would repeat the call on each refresh before the window appears.
void setVisibleIfDifferent(QWidget* widget, bool visible) {
  if (widget->isHidden() == visible) widget->setVisible(visible);
}

// Covers the whole window under the menu card; a click on it closes the menu.
class DropdownOverlay : public QWidget {
 public:
  DropdownOverlay(QWidget* window, std::function<void()> onOutsideClick)
      : QWidget(window), m_onOutsideClick(std::move(onOutsideClick)) {
    setObjectName(QStringLiteral("desktop-dropdown-overlay"));
    setAttribute(Qt::WA_NoSystemBackground);
    // The size is taken once and does not follow the window; eventFilter() closes the menu when
    // the window is resized.
    setGeometry(window->rect());
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    // The callback ends in closeMenu(), which only schedules the deletion of this overlay, so the
    // object is still alive when the call returns.
    if (m_onOutsideClick) m_onOutsideClick();
  }

 private:
  std::function<void()> m_onOutsideClick;
};

// To assistive tools the field is a button that can expand, with the selected
// option's label as its value.
class DesktopDropdownAccessible : public QAccessibleWidget {
 public:
  explicit DesktopDropdownAccessible(DesktopDropdownBase* dropdown)
      : QAccessibleWidget(dropdown, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const auto* dropdown = static_cast<const DesktopDropdownBase*>(widget());
    // Interactivity is the dropdown's own flag, separate from QWidget::isEnabled(), so the base
    // class's state would not reflect it.
    state.disabled = !dropdown->isInteractive();
    state.expandable = true;
    state.expanded = dropdown->isMenuOpen();
    state.collapsed = !dropdown->isMenuOpen();
    return state;
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return static_cast<const DesktopDropdownBase*>(widget())->selectedLabel();
    return QAccessibleWidget::text(kind);
  }

  // A screen reader opens the list as a click does.
  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  // Sends the field a left release at its centre, so mouseReleaseEvent() applies the same checks
  // as for a real click. With the menu already open that release would close it, hence the early
  // return.
  void doAction(const QString& name) override {
    auto* dropdown = static_cast<DesktopDropdownBase*>(widget());
    if ((name != showMenuAction() && name != pressAction()) || dropdown->isMenuOpen()) return;
    const QPointF middle = QRectF(dropdown->rect()).center();
    QMouseEvent release(QEvent::MouseButtonRelease, middle, dropdown->mapToGlobal(middle), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(dropdown, &release);
  }
};

// Returning nullptr for other objects leaves them to Qt's remaining factories. The cast also
// matches the DesktopDropdown<T> instances, which derive from the base.
QAccessibleInterface* dropdownAccessibleFactory(const QString&, QObject* object) {
  if (auto* dropdown = qobject_cast<DesktopDropdownBase*>(object))
    return new DesktopDropdownAccessible(dropdown);
  return nullptr;
}

}  // namespace

// One row of the open menu.
class DropdownMenuRow : public QWidget {
 public:
  DropdownMenuRow(DesktopDropdownBase* owner, int index, const DesktopDropdownBase::Row& row,
                  bool highlighted, const QFont& font, QWidget* parent)
      : QWidget(parent), m_owner(owner), m_index(index), m_enabled(row.enabled), m_highlighted(highlighted) {
    setObjectName(QStringLiteral("desktop-dropdown-row-%1").arg(index));
    setProperty("highlighted", highlighted);
    const AppColors& colors = AppTheme::shared().colors;
    auto* text = new OverflowTooltipText(row.label, this);
    text->setFont(font);
    // Disabled wins over highlighted, so an option that can't be chosen never takes the accent
    // colour.
    text->setColor(!m_enabled ? colors.disabled : (m_highlighted ? colors.accentText : colors.primaryText));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kRowTextInset, 0, kRowTextInset, 0);
    layout->addWidget(text);
    setCursor(m_enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!m_highlighted) return;
    QColor fill = AppTheme::shared().colors.primary;
    fill.setAlphaF(0.15);
    QPainter(this).fillRect(rect(), fill);
  }
  // An unaccepted press would travel up the parents to the overlay, which closes the menu on a
  // press, before the release could choose this row.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    // Releasing outside the row after pressing on it chooses nothing, and a disabled row swallows
    // the click while the menu stays open.
    if (m_enabled && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        m_owner) {
      m_owner->rowClicked(m_index);
    }
  }

 private:
  QPointer<DesktopDropdownBase> m_owner;
  int m_index;
  bool m_enabled;
  bool m_highlighted;
};

DesktopDropdownBase::DesktopDropdownBase(QWidget* parent) : QWidget(parent) {
  // The static initialiser registers the factory once, however many dropdowns are built; the comma
  // expression only supplies a value to store.
  static const bool accessible = (QAccessible::installFactory(&dropdownAccessibleFactory), true);
  Q_UNUSED(accessible);
  setObjectName(QStringLiteral("desktop-dropdown"));
  setAttribute(Qt::WA_Hover);
  setMinimumHeight(40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 6, 8, 6);
  column->setSpacing(0);
  m_label = new QLabel(this);
  // Keeps a label that contains markup characters from being rendered as rich text.
  m_label->setTextFormat(Qt::PlainText);
  m_label->setVisible(false);
  column->addWidget(m_label);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  m_prefix = new QLabel(this);
  m_prefix->setVisible(false);
  m_text = new OverflowTooltipText(QString(), this);
  // Ignored makes the layout disregard the text's preferred width, so a long option can't widen
  // the field; the stretch of 1 below then gives it the space left by prefix and arrow.
  m_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_arrow = new QLabel(this);
  m_arrow->setFont(AppTheme::iconFont(20));
  row->addWidget(m_prefix);
  row->addWidget(m_text, 1);
  row->addWidget(m_arrow);
  column->addLayout(row);
  refreshField();
}

// If the window died first it took the overlay with it; the QPointer is then null and the delete
// does nothing.
DesktopDropdownBase::~DesktopDropdownBase() {
  // The menu lives in the window, not under the field: take it along.
  delete m_overlay.data();
}

void DesktopDropdownBase::setDecoration(const DesktopDropdownDecoration& decoration) {
  m_decoration = decoration;
  // Without a padding the current margins stay, which are the constructor's 12, 6, 8, 6 until some
  // decoration sets others.
  if (decoration.contentPadding) layout()->setContentsMargins(*decoration.contentPadding);
  refreshField();
}

void DesktopDropdownBase::setTextStyle(const std::optional<DesktopDropdownTextStyle>& style) {
  m_style = style;
  refreshField();
}

// Read when a menu opens, so a menu already on screen keeps its height.
void DesktopDropdownBase::setMenuMaxHeight(qreal height) { m_menuMaxHeight = height; }

QString DesktopDropdownBase::selectedLabel() const {
  return m_selected >= 0 && m_selected < m_rows.size() ? m_rows.at(m_selected).label : QString();
}

// No style at all gives 12, but a style that leaves its size unset gives 14. The result also sets
// the row height in openMenu().
qreal DesktopDropdownBase::fontSize() const {
  if (!m_style) return 12;
  return m_style->size.value_or(14);
}

QFont DesktopDropdownBase::textFont() const {
  const AppTheme& theme = AppTheme::shared();
  const int weight = m_style && m_style->weight ? *m_style->weight : QFont::Normal;
  return theme.font(static_cast<int>(fontSize()), weight);
}

// Finds the card by the object name given in openMenu(), which its style sheet selector uses too;
// the three must stay the same.
QWidget* DesktopDropdownBase::menu() const {
  return m_overlay ? m_overlay->findChild<QWidget*>(QStringLiteral("desktop-dropdown-menu")) : nullptr;
}

void DesktopDropdownBase::applyState(QList<Row> rows, int selected, bool interactive, bool valueChanged) {
  // Compared before the members are overwritten. The selection is not compared here; the caller
  // reports a new value through valueChanged.
  const bool changed = valueChanged || interactive != m_interactive || rows != m_rows;
  m_rows = std::move(rows);
  m_selected = selected;
  m_interactive = interactive;
  refreshField();
  // Closing is put off because this may run inside an owner's rebuild; see closeMenuAfterFrame().
  if (changed && isMenuOpen()) closeMenuAfterFrame();
}

void DesktopDropdownBase::refreshField() {
  // Owners set their state on every rebind of a recycled row: a style sheet
  // set again repolishes the widget and a text set again measures it anew,
  // so only what differs from the shown field is set.
  const AppTheme& theme = AppTheme::shared();
  const AppColors& colors = theme.colors;

  setVisibleIfDifferent(m_label, !m_decoration.label.isEmpty());
  if (m_label->text() != m_decoration.label) m_label->setText(m_decoration.label);
  // A name the owner gave stays when the field shows neither label nor hint.
  const QString name = m_decoration.label.isEmpty() ? m_decoration.hintText : m_decoration.label;
  if (!name.isEmpty() && accessibleName() != name) setAccessibleName(name);
  setFontIfDifferent(m_label, theme.font(theme.text.labelSmall));
  setStyleSheetIfDifferent(m_label, QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));

  setVisibleIfDifferent(m_prefix, m_decoration.prefixIcon.has_value());
  if (m_decoration.prefixIcon) {
    setFontIfDifferent(m_prefix, AppTheme::iconFont(18));
    const QString icon = AppTheme::icon(*m_decoration.prefixIcon);
    if (m_prefix->text() != icon) m_prefix->setText(icon);
    setStyleSheetIfDifferent(m_prefix, QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));
  }

  // Any index outside the rows, -1 included, counts as no selection and shows the hint.
  if (m_selected >= 0 && m_selected < m_rows.size()) {
    const Row& row = m_rows.at(m_selected);
    setFontIfDifferent(m_text, textFont());
    m_text->setText(row.selectedLabel.value_or(row.label));
    QColor color = m_interactive ? colors.primaryText : colors.disabled;
    // A custom colour applies only while the field is interactive, so it can't hide the disabled
    // look.
    if (m_style && m_style->color && m_interactive) color = *m_style->color;
    m_text->setColor(color);
    m_text->setMessage(row.label);
    // With a selectedLabel such as "DE" for a row labelled "Germany" the field fits its text but
    // lacks the full label, so the tooltip is requested even without overflow.
    m_text->setAlwaysShowTooltip(row.selectedLabel.has_value() && *row.selectedLabel != row.label);
  } else {
    // An unset size means 12 here, not the 14 that fontSize() gives a text style without one.
    const DesktopDropdownTextStyle hint = m_decoration.hintStyle.value_or(DesktopDropdownTextStyle{});
    setFontIfDifferent(m_text, theme.font(hint.size.value_or(12), hint.weight.value_or(QFont::Normal)));
    m_text->setText(m_decoration.hintText);
    m_text->setColor(hint.color.value_or(colors.disabled));
    m_text->clearMessage();
    m_text->setAlwaysShowTooltip(false);
  }

  // Follows isMenuOpen(), so openMenu() and closeMenu() must change m_overlay before they call
  // this method.
  const QString arrow =
      AppTheme::icon(isMenuOpen() ? MaterialIcon::arrowDropUp : MaterialIcon::arrowDropDown);
  if (m_arrow->text() != arrow) m_arrow->setText(arrow);
  setStyleSheetIfDifferent(
      m_arrow,
      QStringLiteral("color: %1;").arg(cssColor(m_interactive ? colors.secondaryText : colors.disabled)));
  const Qt::CursorShape cursorShape = m_interactive ? Qt::PointingHandCursor : Qt::ArrowCursor;
  // Without a cursor of its own the widget reports its parent's, which could match by chance and
  // later change; the attribute test rules that out.
  if (!testAttribute(Qt::WA_SetCursor) || cursor().shape() != cursorShape) setCursor(cursorShape);
  update();
}

void DesktopDropdownBase::paintEvent(QPaintEvent*) {
  const AppColors& colors = AppTheme::shared().colors;
  QPainter painter(this);
  const bool focused = isMenuOpen();
  const QColor pen = focused ? colors.primary : colors.divider;
  const QColor fill = colors.raisedFill;
  // The key names everything besides the size that the drawing below depends on. A new input to
  // the drawing has to be added here, or an outdated picture could be reused.
  const QString key =
      QStringLiteral("dropdown-field:%1:%2:%3").arg(focused).arg(pen.rgba(), 0, 16).arg(fill.rgba(), 0, 16);
  paintCached(painter, key, size(), [this, focused, pen, fill](QPainter& box) {
    box.setRenderHint(QPainter::Antialiasing);
    const qreal border = focused ? 1.5 : 1.0;
    // A pen is centred on its path, so the frame moves in by half the pen's width: 0.75 for the
    // 1.5 border keeps the whole stroke inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    box.setPen(QPen(pen, border));
    box.setBrush(fill);
    box.drawRoundedRect(frame, 8, 8);
  });
}

void DesktopDropdownBase::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  if (!m_interactive || m_rows.isEmpty()) return;
  if (isMenuOpen()) {
    closeMenu();
    return;
  }
  openMenu();
}

// Expects no open menu, as m_overlay is simply replaced; mouseReleaseEvent() checks that. When
// placement fails nothing is created and the previous m_lastPlacement remains.
void DesktopDropdownBase::openMenu() {
  QWidget* window = this->window();
  if (window == this) return;  // no window to float above
  // The overlay fills the window from (0, 0), so window coordinates serve as overlay coordinates
  // for the placement.
  const QPoint origin = mapTo(window, QPoint(0, 0));
  const std::optional<DropdownMenuPlacement> placement =
      placeDropdownMenu(QRectF(origin, size()), window->size(), 0, fontSize(), 1.0,
                        static_cast<int>(m_rows.size()), m_menuMaxHeight);
  if (!placement) return;
  m_lastPlacement = placement;

  const AppColors& colors = AppTheme::shared().colors;
  auto* overlay = new DropdownOverlay(window, [self = QPointer<DesktopDropdownBase>(this)] {
    if (self) self->closeMenu();
  });
  m_overlay = overlay;

  auto* card = new QFrame(overlay);
  card->setObjectName(QStringLiteral("desktop-dropdown-menu"));
  // toAlignedRect() rounds outwards to whole pixels, which can reach past the window's edge; the
  // intersection trims that.
  card->setGeometry(placement->rect.toAlignedRect().intersected(QRect(QPoint(0, 0), window->size())));
  card->setStyleSheet(QStringLiteral("#desktop-dropdown-menu { background-color: %1; border: 1px solid %2; "
                                     "border-radius: 6px; }")
                          .arg(cssColor(colors.surface), cssColor(colors.divider)));
  auto* shadow = new QGraphicsDropShadowEffect(card);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 6);
  shadow->setColor(QColor(0, 0, 0, 140));
  card->setGraphicsEffect(shadow);

  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(0, 0, 0, 0);  // the style sheet's border already insets the list
  auto* list = new QScrollArea(card);
  list->setObjectName(QStringLiteral("desktop-dropdown-list"));
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setWidgetResizable(true);
  list->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* content = new QWidget(list);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, kMenuPadding, 0, kMenuPadding);
  rows->setSpacing(0);
  // Rows have whole-pixel heights while the card is sized from the exact value. At font size 16 a
  // row is 38.4, so three rows ask for 123.2 but fill 3 * 38 + 8 = 122; the stretch after the rows
  // takes the rest.
  const int rowHeight = qRound(placement->rowHeight);
  const QFont font = textFont();
  for (qsizetype i = 0; i < m_rows.size(); ++i) {
    const Row& row = m_rows.at(i);
    auto* rowWidget =
        new DropdownMenuRow(this, static_cast<int>(i), row, i == m_selected && row.enabled, font, content);
    rowWidget->setFixedHeight(rowHeight);
    rows->addWidget(rowWidget);
  }
  rows->addStretch(1);
  list->setWidget(content);
  cardLayout->addWidget(list);

  // Shown only after the card is complete: children added to a visible parent would each need
  // their own show().
  overlay->show();
  overlay->raise();
  watchWindow();
  refreshField();
}

// The filter is installed at the first opening and stays after the menu closes. If the field has
// since moved to another window, the filter moves along.
void DesktopDropdownBase::watchWindow() {
  QWidget* window = this->window();
  if (m_watchedWindow == window) return;
  if (m_watchedWindow) m_watchedWindow->removeEventFilter(this);
  m_watchedWindow = window;
  window->installEventFilter(this);
  if (QWindow* handle = window->windowHandle()) {
    connect(
        handle, &QWindow::screenChanged, this, [this] { closeMenuAfterFrame(); }, Qt::UniqueConnection);
  }
}

bool DesktopDropdownBase::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_watchedWindow && isMenuOpen()) {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::ScreenChangeInternal:
      case QEvent::WindowStateChange:
        closeMenuAfterFrame();
        break;
      default:
        break;
    }
  }
  // The event is only observed, never consumed, so the window still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

void DesktopDropdownBase::closeMenuAfterFrame() {
  // Only the menu that is open now: a later one opened meanwhile stays.
  QPointer<QWidget> menuNow = m_overlay;
  // A zero timer fires once control is back in the event loop, after the handler or rebuild that
  // asked for the close. With this as context it is dropped if the field is destroyed first.
  QTimer::singleShot(0, this, [this, menuNow] {
    if (menuNow && menuNow == m_overlay) closeMenu();
  });
}

void DesktopDropdownBase::closeMenu() {
  if (!m_overlay) return;
  QWidget* overlay = m_overlay.data();
  // Cleared before hiding, so a nested call returns at once and refreshField() already sees a
  // closed menu.
  m_overlay.clear();
  overlay->hide();
  // Callers include the overlay's and the rows' own mouse handlers, so deleting at once would
  // destroy an object whose method is still running.
  overlay->deleteLater();
  refreshField();
}

void DesktopDropdownBase::rowClicked(int index) {
  // Closed before choosing, because the owner's callback may push new state or delete this field;
  // nothing here touches the object after choose().
  closeMenu();
  choose(index);
}

void DesktopDropdownBase::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The overlay is a child of the window, not of the field, so it would otherwise stay up after
  // the field is hidden.
  closeMenu();
}

}  // namespace zelk
