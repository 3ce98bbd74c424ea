#include "features/nodes/screens/add_node_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/dialog_buttons.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_view_text.h"
#include "ui/widgets/busy_spinner.h"

namespace zelk {
namespace {

constexpr int kPreviewRowHeight = 40;
constexpr int kPreviewMaxHeight = 160;
constexpr char32_t kLinkIcon = 0xE157;  // link

// One preview row: the protocol pill, name over server and port, a TLS tag.
class ParsedLinkDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {0, kPreviewRowHeight};
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ParsedNodeLink& link = static_cast<const ParsedLinksModel*>(index.model())->linkAt(index.row());
    const QRect row = option.rect.adjusted(4, 0, -4, 0);
    const bool rtl = option.direction == Qt::RightToLeft;
    painter->save();
    const QString protocol = label(link.protocol);
    const QSize pill = nodePillSize(protocol, true);
    const int pillWidth = qMin(pill.width(), 80);
    paintNodePill(*painter,
                  QPoint(rtl ? row.right() - pillWidth : row.left(), row.center().y() - pill.height() / 2),
                  pillWidth, protocol, protocolBadgeColor(link.protocol), false, true);
    int tagWidth = 0;
    if (link.tls) {
      tagWidth = 36;
      const QRect tag(rtl ? row.left() : row.right() - tagWidth + 1, row.center().y() - 9, tagWidth, 18);
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(Qt::NoPen);
      painter->setBrush(QColor(0x22, 0xC5, 0x5E, 0x26));
      painter->drawRoundedRect(tag, 4, 4);
      painter->setPen(QColor(0x22C55E));
      painter->setFont(AppTheme::shared().font(10, QFont::Bold));
      painter->drawText(tag, Qt::AlignCenter, QStringLiteral("TLS"));
    }
    const QRect text = rtl ? row.adjusted(tagWidth + 8, 2, -(pillWidth + 10), -2)
                           : row.adjusted(pillWidth + 10, 2, -(tagWidth + 8), -2);
    const Qt::Alignment start = leadingAlignment(rtl ? Qt::RightToLeft : Qt::LeftToRight, {});
    QString name = link.name.left(256);
    for (QChar& c : name) {
      if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    }
    const QFont nameFont = AppTheme::shared().font(13, QFont::Bold);
    painter->setFont(nameFont);
    painter->setPen(AppTheme::shared().colors.primaryText);
    painter->drawText(QRect(text.left(), text.top(), text.width(), text.height() / 2 + 2),
                      start | Qt::AlignVCenter | Qt::TextSingleLine,
                      QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, text.width()));
    const QFont mono = AppTheme::monoFont(11);
    painter->setFont(mono);
    painter->setPen(QColor(0x8A94A8));
    const QString address = link.server.left(256) + QLatin1Char(':') + QString::number(link.port);
    painter->drawText(QRect(text.left(), text.center().y(), text.width(), text.height() / 2),
                      start | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextForceLeftToRight,
                      QFontMetrics(mono).elidedText(address, Qt::ElideRight, text.width()));
    painter->restore();
  }
};

QLabel* caption(QWidget* parent, const char* key) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromUtf8(key));
  label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  return label;
}

}  // namespace

void ParsedLinksModel::setLinks(QList<ParsedNodeLink> links) {
  beginResetModel();
  m_links = std::move(links);
  endResetModel();
}

int ParsedLinksModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_links.size());
}

QVariant ParsedLinksModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= m_links.size()) return {};
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
    return m_links.at(index.row()).name.left(256);
  return {};
}

AddNodeDialog::AddNodeDialog(NodeStore store, QWidget* parent) : QFrame(parent), m_store(std::move(store)) {
  const AppTheme& theme = AppTheme::shared();
  const QString name = QStringLiteral("node-import-dialog");
  setObjectName(name);
  setStyleSheet(modalDialogStyleSheet(name));
  setMaximumWidth(500);
  setMinimumWidth(420);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  m_body = body;
  scroll->setWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 18, 24, 18);
  column->setSpacing(8);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  auto* icon = new QLabel(AppTheme::icon(kLinkIcon), body);
  icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primary)));
  titleRow->addWidget(icon);
  m_title = new QLabel(body);
  m_title->setObjectName(QStringLiteral("node-import-title"));
  m_title->setFont(theme.font(theme.text.titleMedium));
  m_title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primaryText)));
  titleRow->addWidget(m_title, 1);
  titleRow->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodes, body));
  m_close = new QToolButton(body);
  m_close->setObjectName(QStringLiteral("node-import-close"));
  m_close->setFont(AppTheme::iconFont(18));
  m_close->setText(AppTheme::icon(MaterialIcon::close));
  m_close->setAutoRaise(true);
  m_close->setCursor(Qt::PointingHandCursor);
  titleRow->addWidget(m_close);
  column->addLayout(titleRow);

  m_caption = caption(body, "node-import-caption");
  column->addWidget(m_caption);
  m_links = new QPlainTextEdit(body);
  m_links->setObjectName(QStringLiteral("node-import-links"));
  m_links->setFont(AppTheme::monoFont(12));
  m_links->setPlaceholderText(QStringLiteral("vless:// / trojan:// / vmess:// / hysteria2:// ..."));
  m_links->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  m_links->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  m_links->setWordWrapMode(QTextOption::WrapAnywhere);
  const int line = QFontMetrics(m_links->font()).lineSpacing();
  m_links->setMinimumHeight(3 * line + 16);
  m_links->setMaximumHeight(5 * line + 16);
  column->addWidget(m_links);
  m_errorLabel = new QLabel(body);
  m_errorLabel->setObjectName(QStringLiteral("node-import-error"));
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setStyleSheet(QStringLiteral("color: #EF4444;"));
  column->addWidget(m_errorLabel);

  m_preview = new QWidget(body);
  auto* preview = new QVBoxLayout(m_preview);
  preview->setContentsMargins(0, 4, 0, 0);
  preview->setSpacing(6);
  m_previewCaption = caption(m_preview, "node-import-preview-caption");
  preview->addWidget(m_previewCaption);
  m_count = new QLabel(m_preview);
  m_count->setObjectName(QStringLiteral("node-import-count"));
  preview->addWidget(m_count);
  m_model = new ParsedLinksModel(this);
  m_list = new QListView(m_preview);
  m_list->setObjectName(QStringLiteral("node-import-preview"));
  m_list->setModel(m_model);
  m_list->setItemDelegate(new ParsedLinkDelegate(m_list));
  m_list->setUniformItemSizes(true);
  m_list->setSelectionMode(QAbstractItemView::NoSelection);
  m_list->setFocusPolicy(Qt::NoFocus);
  m_list->setFrameShape(QFrame::NoFrame);
  m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  preview->addWidget(m_list);
  m_nameCaption = caption(m_preview, "node-import-name-caption");
  preview->addWidget(m_nameCaption);
  m_name = new QLineEdit(m_preview);
  m_name->setObjectName(QStringLiteral("node-edit-name"));
  m_name->setInputMethodHints(Qt::ImhNoPredictiveText);
  preview->addWidget(m_name);
  column->addWidget(m_preview);

  const DialogButtons buttons =
      makeDialogButtons(body, QStringLiteral("node-import-cancel"), QStringLiteral("node-import-submit"));
  m_cancel = buttons.cancel;
  m_import = buttons.confirm;
  column->addLayout(buttons.row);

  // Attached before any initial text, so initial links are read at once.
  connect(m_links, &QPlainTextEdit::textChanged, this, &AddNodeDialog::onLinkChanged);
  connect(m_name, &QLineEdit::textEdited, this,
          [this](const QString& text) { m_nameTyped = !text.isEmpty(); });
  connect(m_import, &QPushButton::clicked, this, &AddNodeDialog::submit);
  connect(m_cancel, &QPushButton::clicked, this, [this] {
    if (m_host) m_host->close();
  });
  connect(m_close, &QToolButton::clicked, this, [this] {
    if (m_host) m_host->close();
  });
  DesktopLocaleScope::onLanguageChange(this, [this] { retranslate(); });
  retranslate();
  refreshState();
}

void AddNodeDialog::attach(ModalDialogHost* host) {
  m_host = host;
  retranslate();
}

void AddNodeDialog::setInitialLinks(const QString& links) {
  if (!links.isEmpty()) m_links->setPlainText(links);
}

QSize AddNodeDialog::sizeHint() const {
  // The whole content when the window has room; the host bounds it and the content scrolls.
  return {500, m_body->sizeHint().height() + 2};
}

QString AddNodeDialog::errorText() const { return m_error.value_or(QString()); }

void AddNodeDialog::retranslate() {
  m_title->setText(nodeText(this, "Import links", "导入链接"));
  m_close->setToolTip(nodeText(this, "Close", "关闭"));
  m_close->setAccessibleName(m_close->toolTip());
  m_caption->setText(nodeText(this, "Proxy links (one per line)", "代理链接（可粘贴多个，每行一个）"));
  m_links->setAccessibleName(m_caption->text());
  m_previewCaption->setText(nodeText(this, "Parsed preview", "解析预览"));
  m_nameCaption->setText(nodeText(this, "Node name (editable)", "节点名（可修改）"));
  m_name->setPlaceholderText(nodeText(this, "Node display name", "节点显示名"));
  m_name->setAccessibleName(m_nameCaption->text());
  m_cancel->setText(nodeText(this, "Cancel", "取消"));
  m_cancel->setAccessibleName(m_cancel->text());
  m_import->setAccessibleName(nodeText(this, "Import links", "导入链接"));
  refreshState();
}

void AddNodeDialog::onLinkChanged() {
  const QString text = m_links->toPlainText();
  if (text.trimmed().isEmpty()) {
    m_parsed.clear();
    m_error.reset();
  } else {
    try {
      m_parsed = NodeLinkParser::parseImport(text);
      m_error.reset();
      // The name follows the link being typed or replaced until the user
      // names the node: a name read from an earlier text would otherwise
      // land on another link's node.
      if (m_parsed.size() == 1 && (!m_nameTyped || m_name->text().isEmpty()))
        m_name->setText(m_parsed.front().name);
    } catch (const NodeLinkParseException& error) {
      m_parsed.clear();
      m_error = error.message();
    }
  }
  m_model->setLinks(m_parsed);
  refreshState();
}

void AddNodeDialog::refreshState() {
  m_errorLabel->setText(m_error.value_or(QString()));
  m_errorLabel->setVisible(m_error.has_value());
  m_preview->setVisible(!m_parsed.isEmpty());
  m_count->setText(pickCount(m_parsed.size(), QStringLiteral("{count} node"), QStringLiteral("{count} nodes"),
                             DesktopLocaleScope::of(this), QStringLiteral("{count} 个节点")));
  m_list->setFixedHeight(qMin(kPreviewMaxHeight, int(m_parsed.size()) * kPreviewRowHeight + 2));
  m_nameCaption->setVisible(m_parsed.size() == 1);
  m_name->setVisible(m_parsed.size() == 1);
  m_links->setEnabled(!m_submitting);
  m_name->setEnabled(!m_submitting);
  m_cancel->setEnabled(!m_submitting);
  m_import->setEnabled(!m_parsed.isEmpty() && !m_submitting);
  setButtonBusy(m_import, m_submitting, nodeText(this, "Import links", "导入链接"));
  updateGeometry();
}

void AddNodeDialog::submit() {
  if (m_parsed.isEmpty() || m_submitting) return;
  QCoro::Task<> task = submitTask();
  SharedResult<>::run(std::move(task));
}

QCoro::Task<> AddNodeDialog::submitTask() {
  QPointer<AddNodeDialog> self(this);
  // With two links or more the field is gone and what is left in it is not used.
  const QString name = m_parsed.size() == 1 ? m_name->text().trimmed() : QString();
  const QString links = m_links->toPlainText();
  m_submitting = true;
  refreshState();
  QString failure;
  int added = 0;
  try {
    SharedResult<int> imported = m_store.importNodes(links, name);
    added = co_await imported;
  } catch (const NodeLinkParseException& error) {
    failure = error.toString();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (!self || !self->m_host || self->m_host->isClosing()) co_return;
  if (failure.isEmpty()) {
    const QString notice =
        pickCount(added, QStringLiteral("Imported {count} node (duplicates skipped)"),
                  QStringLiteral("Imported {count} nodes (duplicates skipped)"), DesktopLocaleScope::of(self),
                  QStringLiteral("已导入 {count} 个节点（重复链接已跳过）"));
    QWidget* window = self->window();
    self->m_host->close();
    NoticeHost::showNotice(window, notice);
    co_return;
  }
  self->m_error = nodeText(self, "Submission failed", "提交失败") + QStringLiteral(": ") + failure;
  self->m_submitting = false;
  self->refreshState();
}

SharedResult<> showAddNodeDialog(const QWidget* context, NodeStore store, const QString& initialLinks) {
  auto* dialog = new AddNodeDialog(std::move(store));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  dialog->attach(host);
  dialog->setInitialLinks(initialLinks);
  return host->closed();
}

}  // namespace zelk
