#pragma once

// What a user would see as a broken screen, found from the widgets' own
// geometry: text that does not fit its rectangle (unless it is cut with an
// ellipsis and whole in its tooltip and accessible name), siblings drawn over
// each other, and content wider than the view that shows it.
#include <algorithm>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

namespace zelk::test {

inline QString layoutCheckName(const QWidget* widget) {
  QString path;
  for (const QObject* o = widget; o != nullptr; o = o->parent()) {
    if (!o->objectName().isEmpty() && !o->objectName().startsWith(QLatin1String("qt_"))) {
      path = o->objectName();
      break;
    }
  }
  QString text;
  if (const auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
  QString name = QString::fromLatin1(widget->metaObject()->className());
  if (!path.isEmpty()) name += QStringLiteral(" in ") + path;
  if (!text.isEmpty()) name += QStringLiteral(" \"") + text.left(60) + QLatin1Char('"');
  return name;
}

inline bool layoutCheckElided(const QString& text) { return text.contains(QChar(0x2026)); }

// A text cut to its room fills it: one more character would not have fit.
// An ellipsis with room to spare is part of the words ("Loading…").
inline bool layoutCheckCut(const QString& text, const QFontMetrics& metrics, int needed, int room) {
  return layoutCheckElided(text) && needed + metrics.horizontalAdvance(QStringLiteral("WW")) > room;
}

// Icon-font glyphs (the private use area) are pictures in a box of their own size, not text.
inline bool layoutCheckGlyphs(const QString& text) {
  return std::all_of(text.begin(), text.end(),
                     [](QChar c) { return c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF; });
}

// An elided text keeps its whole self where a pointer and a screen reader find it.
inline void layoutCheckElision(const QWidget* widget, const QString& shown, QStringList& faults,
                               const QString& where) {
  const QString tip = widget->toolTip();
  const bool whole = tip.size() >= shown.size() && !layoutCheckElided(tip) &&
                     (widget->accessibleName().isEmpty() || widget->accessibleName() == tip ||
                      !layoutCheckElided(widget->accessibleName()));
  if (!whole)
    faults << where + QStringLiteral(": ") + layoutCheckName(widget) +
                  QStringLiteral(" is cut without its whole text in its tooltip and accessible name");
}

inline void layoutCheckText(const QWidget* widget, QStringList& faults, const QString& where) {
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    const QString text = label->text();
    if (text.isEmpty() || layoutCheckGlyphs(text) || label->textFormat() == Qt::RichText ||
        Qt::mightBeRichText(text))
      return;
    const QRect room =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    if (layoutCheckCut(text, label->fontMetrics(), label->fontMetrics().horizontalAdvance(text),
                       room.width())) {
      layoutCheckElision(widget, text, faults, where);
      return;
    }
    if (label->wordWrap()) {
      const int needed = label->heightForWidth(label->width());
      if (needed > label->height() + 1)
        faults << where + QStringLiteral(": ") + layoutCheckName(widget) +
                      QStringLiteral(" wraps to %1 px in %2 px of height").arg(needed).arg(label->height());
      return;
    }
    int needed = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
      needed = std::max(needed, label->fontMetrics().horizontalAdvance(line));
    if (needed > room.width() + 1)
      faults << where + QStringLiteral(": ") + layoutCheckName(widget) +
                    QStringLiteral(" needs %1 px and has %2").arg(needed).arg(room.width());
    return;
  }
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    const QString text = button->text();
    if (text.isEmpty() || layoutCheckGlyphs(text)) return;
    // A tool button that shows only its icon draws no text: its text is a
    // name for screen readers (a line edit's side buttons take their
    // action's name), not something laid out.
    if (const auto* tool = qobject_cast<const QToolButton*>(button);
        tool != nullptr && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull())
      return;
    // A tool button draws its text over its whole width (its style sheet sets
    // the padding); the others add their padding, indicator or icon.
    int needed = button->sizeHint().width();
    if (qobject_cast<const QToolButton*>(button) != nullptr) {
      needed = button->fontMetrics().horizontalAdvance(text);
      if (!button->icon().isNull()) needed += button->iconSize().width() + 4;
    }
    if (layoutCheckCut(text, button->fontMetrics(), needed, button->width())) {
      layoutCheckElision(widget, text, faults, where);
      return;
    }
    if (needed > button->width() + 1)
      faults << where + QStringLiteral(": ") + layoutCheckName(widget) +
                    QStringLiteral(" needs %1 px and has %2").arg(needed).arg(button->width());
  }
}

// Widgets drawn over a whole parent (notice layers, stacked pages, scroll
// area parts) are layers, not siblings in a row.
inline bool layoutCheckLayer(const QWidget* child) {
  const QWidget* parent = child->parentWidget();
  // The notice bar floats over the foot of the window's content until it
  // goes or is closed.
  if (child->objectName() == QLatin1String("app-notice")) return true;
  return child->geometry() == parent->rect() || qobject_cast<const QScrollBar*>(child) != nullptr ||
         child->testAttribute(Qt::WA_TransparentForMouseEvents) ||
         child->objectName().startsWith(QLatin1String("qt_"));
}

inline void layoutCheckChildren(const QWidget* widget, QStringList& faults, const QString& where) {
  QList<const QWidget*> children;
  for (const QObject* object : widget->children()) {
    const auto* child = qobject_cast<const QWidget*>(object);
    if (child == nullptr || child->isWindow() || !child->isVisible() || layoutCheckLayer(child)) continue;
    if (child->width() <= 0 || child->height() <= 0) continue;
    children << child;
  }
  const bool scrolled = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget()) != nullptr;
  for (qsizetype i = 0; i < children.size(); ++i) {
    const QRect a = children[i]->geometry();
    if (!scrolled && (a.right() > widget->width() + 1 || a.left() < -1))
      faults << where + QStringLiteral(": ") + layoutCheckName(children[i]) +
                    QStringLiteral(" reaches past its parent's sides (%1..%2 of %3 px)")
                        .arg(a.left())
                        .arg(a.right())
                        .arg(widget->width());
    for (qsizetype j = i + 1; j < children.size(); ++j) {
      const QRect both = a.intersected(children[j]->geometry());
      if (both.width() > 2 && both.height() > 2)
        faults << where + QStringLiteral(": ") + layoutCheckName(children[i]) + QStringLiteral(" and ") +
                      layoutCheckName(children[j]) + QStringLiteral(" overlap");
    }
  }
}

inline void layoutCheckScrolling(const QWidget* widget, QStringList& faults, const QString& where) {
  const auto* area = qobject_cast<const QScrollArea*>(widget);
  if (area == nullptr || area->widget() == nullptr || !area->widget()->isVisible()) return;
  const int content = area->widget()->width();
  const int viewport = area->viewport()->width();
  const bool sideways =
      area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff && area->horizontalScrollBar()->isVisible();
  if (content > viewport + 1 && !sideways)
    faults << where + QStringLiteral(": ") + layoutCheckName(widget) +
                  QStringLiteral(" holds content %1 px wide in a %2 px view").arg(content).arg(viewport);
}

// Every finding under `root` (itself included), each led by `where` (page,
// language, size) and naming the widget.
inline QStringList layoutFaults(const QWidget* root, const QString& where) {
  QStringList faults;
  QList<const QWidget*> widgets{root};
  for (const QWidget* widget : root->findChildren<const QWidget*>()) widgets << widget;
  for (const QWidget* widget : widgets) {
    if (!widget->isVisible() || (widget != root && widget->isWindow())) continue;
    layoutCheckText(widget, faults, where);
    layoutCheckChildren(widget, faults, where);
    layoutCheckScrolling(widget, faults, where);
  }
  return faults;
}

}  // namespace zelk::test
