#include "ui/theme/glyph_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QTextDocument>

namespace zelk {
namespace {

// The toolkit asks for a label's interface once, often while the label is
// still empty, and keeps it: so a label empty then (its glyph or words set
// later) gets this one, which reads what the label shows at each question.
class GlyphLabelAccessible final : public QAccessibleWidget {
 public:
  explicit GlyphLabelAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Graphic) {}

  QAccessible::Role role() const override {
    const QLabel* l = label();
    return isGlyphOnlyText(l->text()) || (l->text().isEmpty() && !l->pixmap().isNull())
               ? QAccessible::Graphic
               : QAccessible::StaticText;
  }

  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name) return QAccessibleWidget::text(t);
    const QLabel* l = label();
    if (!l->accessibleName().isEmpty()) return l->accessibleName();
    if (isGlyphOnlyText(l->text())) return l->toolTip();
    // Words read as any label reads them: marked-up text as plain text.
    if (l->textFormat() == Qt::RichText ||
        (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()))) {
      QTextDocument document;
      document.setHtml(l->text());
      return document.toPlainText();
    }
    return l->text();
  }

 private:
  const QLabel* label() const { return static_cast<const QLabel*>(widget()); }
};

QAccessibleInterface* glyphLabelAccessibleFactory(const QString& className, QObject* object) {
  // Only plain labels: a label type of our own presents itself.
  if (className != QLatin1String("QLabel")) return nullptr;
  auto* label = qobject_cast<QLabel*>(object);
  if (label == nullptr || !(label->text().isEmpty() || isGlyphOnlyText(label->text()))) return nullptr;
  return new GlyphLabelAccessible(label);
}

}  // namespace

bool isGlyphOnlyText(const QString& text) {
  bool glyph = false;
  for (const QChar c : text) {
    if (c.isSpace()) continue;
    if (c.category() != QChar::Other_PrivateUse) return false;
    glyph = true;
  }
  return glyph;
}

void installGlyphLabelAccessibility() {
  static const bool installed = (QAccessible::installFactory(&glyphLabelAccessibleFactory), true);
  Q_UNUSED(installed);
}

}  // namespace zelk
