/*
 * Shows a form for one node protocol, generated from the protocol's field schema, and stores the
 * result as a node link. The text values in m_values are the single source of truth: a control
 * reports an edit through change(), which updates the map and calls rebuild() to refresh the boxes
 * and lay out the fields that are now visible. save() checks the values, and saveTask() builds a
 * link from them, parses it as a test and adds or updates the node. A dialog has to be attached to
 * its host after opening, since closing goes through that host. The two functions at the end do
 * this in the required order for an existing and for a new node.
 */
#include "features/nodes/screens/node_parameter_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/compact_switch.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/dialog_buttons.h"
#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/services/node_link_parser.h"
#include "features/nodes/views/node_view_text.h"
#include "ui/widgets/busy_spinner.h"

namespace zelk {
namespace {

constexpr char32_t kEyeIcon = 0xE8F4;       // visibility
constexpr char32_t kGenerateIcon = 0xE863;  // autorenew
constexpr char32_t kChevronDown = 0xE5CF;   // expand_more
constexpr char32_t kChevronUp = 0xE5CE;     // expand_less

// The section names a schema field may carry, in display order. A title label is made for each
// name here, and reflow() looks only for these sections, so a field with another section name
// would stay hidden.
const char* const kSections[] = {"basic", "protocol", "transport", "tls", "advanced"};

// The schema and codec work with UTF-8 std::string and the widgets with QString; these two convert
// between them. The explicit length keeps the conversion from stopping at an embedded null
// character.
QString qt(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
std::string utf8(const QString& text) { return text.toStdString(); }

// The Chinese half of the labelled keys; the English half is the key itself.
const char* chineseLabel(const std::string& key) {
  // Built once, on the first call. A key without an entry yields null, which makes fieldLabel()
  // show the raw key alone.
  static const std::map<std::string, const char*> labels = {
      {"name", "节点名"},
      {"server", "服务器地址"},
      {"port", "端口"},
      {"uuid", "用户 ID"},
      {"password", "密码"},
      {"username", "用户名"},
      {"cipher", "加密方式"},
      {"flow", "流控"},
      {"encryption", "加密参数"},
      {"network", "传输方式"},
      {"tls", "启用 TLS"},
      {"skip-cert-verify", "跳过证书验证"},
      {"servername", "服务器名称 SNI"},
      {"sni", "服务器名称 SNI"},
      {"fingerprint", "证书 SHA-256 指纹"},
      {"client-fingerprint", "客户端指纹"},
      {"alpn", "ALPN"},
      {"public-key", "公钥"},
      {"private-key", "私钥"},
      {"pre-shared-key", "预共享密钥"},
      {"ip", "本地 IPv4"},
      {"ipv6", "本地 IPv6"},
      {"up", "上传带宽"},
      {"down", "下载带宽"},
      {"_tuic-version", "TUIC 版本"},
  };
  const auto it = labels.find(key);
  return it == labels.end() ? nullptr : it->second;
}

// The last return is the fallback, so "advanced" and any unlisted name get the same title.
QString sectionTitle(const QObject* context, const std::string& section) {
  if (section == "basic") return nodeText(context, "Basic information", "基础信息");
  if (section == "protocol") return nodeText(context, "Protocol parameters", "协议参数");
  if (section == "transport") return nodeText(context, "Transport settings", "传输设置");
  if (section == "tls") return nodeText(context, "TLS settings", "TLS 设置");
  return nodeText(context, "Advanced parameters", "高级参数");
}

}  // namespace

// One field of the form: its label, control, hint and error.
class NodeParameterFieldBox : public QWidget {
 public:
  // Picks the control from the field type: a switch for a boolean, a dropdown for a choice, and a
  // text control for the rest. Labels, choices and enabled states are left to refresh(), which the
  // dialog runs before the form is first used.
  NodeParameterFieldBox(NodeParameterDialog* dialog, const NodeParameterField& field, const QString& value)
      : QWidget(dialog), m_dialog(dialog), m_field(field) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const QString key = qt(field.key);
    const AppColors& colors = AppTheme::shared().colors;
    if (field.type == NodeFieldType::boolean) {
      auto* frame = new QFrame(this);
      frame->setObjectName(QStringLiteral("node-param-row-") + key);
      // The selector names this one frame by its object name, so the border is not inherited by
      // the labels inside, which are QFrame descendants too.
      frame->setStyleSheet(
          QStringLiteral("#node-param-row-%1 { border: 1px solid %2; border-radius: 8px; background: %3; }")
              .arg(key, cssColor(colors.divider), cssColor(colors.raisedFill)));
      auto* row = new QHBoxLayout(frame);
      row->setContentsMargins(12, 8, 12, 8);
      m_label = new QLabel(frame);
      m_state = new QLabel(frame);
      m_state->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));
      m_switch = new CompactSwitch(value == QLatin1String("true"), {}, frame);
      m_switch->setObjectName(QStringLiteral("node-param-") + key);
      row->addWidget(m_label, 1);
      row->addWidget(m_state);
      row->addWidget(m_switch);
      column->addWidget(frame);
    } else {
      m_label = new QLabel(this);
      m_label->setStyleSheet(
          QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(colors.secondaryText)));
      column->addWidget(m_label);
      if (field.type == NodeFieldType::choice) {
        // Created without choices or callback; refresh() supplies both through setState().
        m_dropdown = new DesktopDropdown<QString>(value, {}, {}, {}, std::nullopt, 288, this);
        m_dropdown->setObjectName(QStringLiteral("node-param-") + key);
        column->addWidget(m_dropdown);
      } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        const QString name =
            field.key == "name" ? QStringLiteral("node-edit-name") : QStringLiteral("node-param-") + key;
        const Qt::InputMethodHints hints =
            Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
            (field.type == NodeFieldType::integer ? Qt::ImhDigitsOnly : Qt::ImhNone);
        if (field.multiline) {
          m_area = new QPlainTextEdit(this);
          m_area->setObjectName(name);
          m_area->setPlainText(value);
          m_area->setInputMethodHints(hints);
          m_area->setFont(AppTheme::monoFont(12));
          // The area may grow from three to five lines plus 16 pixels for its edges. With a line
          // spacing of 15 this means 61 to 91 pixels.
          const int line = QFontMetrics(m_area->font()).lineSpacing();
          m_area->setMinimumHeight(3 * line + 16);
          m_area->setMaximumHeight(5 * line + 16);
          // textChanged also fires when the program sets the text, so m_updating has to filter out
          // the writes of refresh(). Without it, loading a value would report an edit and start
          // another rebuild.
          QObject::connect(m_area, &QPlainTextEdit::textChanged, this, [this] {
            if (!m_updating) m_dialog->change(m_field.key, m_area->toPlainText());
          });
          row->addWidget(m_area, 1);
        } else {
          m_edit = new QLineEdit(value, this);
          m_edit->setObjectName(name);
          m_edit->setInputMethodHints(hints);
          if (field.secret) m_edit->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
          // textEdited fires for user input but not for setText(), so no guard is needed here,
          // unlike for the multi-line area.
          QObject::connect(m_edit, &QLineEdit::textEdited, this,
                           [this](const QString& text) { m_dialog->change(m_field.key, text); });
          row->addWidget(m_edit, 1);
          // A uuid field gets a generator and a secret field an eye; the uuid case wins if both
          // hold. The button exists only beside a single-line edit, which is why buttonClicked()
          // can use m_edit without a test.
          if (field.key == "uuid" || field.secret) {
            m_button = new QToolButton(this);
            m_button->setObjectName(
                QString::fromLatin1(field.key == "uuid" ? "node-param-generate-" : "node-param-reveal-") +
                key);
            m_button->setAutoRaise(true);
            m_button->setCursor(Qt::PointingHandCursor);
            m_button->setFont(AppTheme::iconFont(16));
            m_button->setText(AppTheme::icon(field.key == "uuid" ? kGenerateIcon : kEyeIcon));
            QObject::connect(m_button, &QToolButton::clicked, this, [this] { buttonClicked(); });
            row->addWidget(m_button);
          }
        }
        column->addLayout(row);
      }
    }
    m_hint = new QLabel(this);
    m_hint->setWordWrap(true);
    m_hint->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(cssColor(colors.disabled)));
    column->addWidget(m_hint);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("node-param-error-") + key);
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 11px;"));
    m_error->setMaximumHeight(3 * QFontMetrics(m_error->font()).lineSpacing() + 2);
    column->addWidget(m_error);
  }

  const NodeParameterField& field() const { return m_field; }

  // Follows the dialog's state: labels, values, enabled state, errors.
  void refresh() {
    // Held until the end of refresh(), while the controls are rewritten from the dialog's values.
    m_updating = true;
    const NodeEditorValues& values = m_dialog->values();
    const auto found = values.find(m_field.key);
    // A key missing from the map reads as empty text, which shows as a switch that is off or an
    // empty edit.
    const QString value = found == values.end() ? QString() : qt(found->second);
    const bool saving = m_dialog->isSaving();
    // With a port range in use the single port is locked, and it also loses its asterisk below
    // because it no longer has to be filled in.
    const bool locked = m_field.key == "port" && m_dialog->portLocked();
    QString label = m_dialog->fieldLabel(m_field.key);
    if (m_field.required && !locked) label += QStringLiteral(" *");
    m_label->setText(label);
    m_label->setToolTip(label);
    if (m_switch) {
      const bool on = value == QLatin1String("true");
      m_switch->setValue(on);
      m_state->setText(on ? nodeText(this, "Enable", "启用") : nodeText(this, "Off", "关闭"));
      // While a save runs the callback is removed, so a flip of the switch cannot change the
      // values behind the running task. The dropdown below is treated the same way.
      if (saving) {
        m_switch->setOnChanged({});
      } else {
        m_switch->setOnChanged([this](bool next) {
          m_dialog->change(m_field.key, next ? QStringLiteral("true") : QStringLiteral("false"));
        });
      }
      m_switch->setAccessibleName(label);
    }
    if (m_dropdown) {
      QList<DesktopDropdownOption<QString>> options;
      for (const std::string& choice : m_field.choices) {
        // An empty choice is a real option, stored as empty text and shown as "Default".
        options.append(DesktopDropdownOption<QString>{
            qt(choice), choice.empty() ? nodeText(this, "Default", "默认") : qt(choice), std::nullopt, true});
      }
      DesktopDropdown<QString>::OnChanged onChanged;
      if (!saving) onChanged = [this](const QString& chosen) { m_dialog->change(m_field.key, chosen); };
      m_dropdown->setState(value, options, onChanged);
      m_dropdown->setAccessibleName(label);
    }
    if (m_edit) {
      // Each keystroke leads back here through change() and rebuild(). Setting equal text again
      // would move the cursor to the end, so typing in the middle of a value would break; the
      // multi-line area has the same test.
      if (m_edit->text() != value) m_edit->setText(value);
      m_edit->setEnabled(!saving && !locked);
      m_edit->setAccessibleName(label);
      if (m_field.secret) {
        // Which secrets are shown is kept in the dialog's m_revealed by field key, so it survives
        // a refresh. A key that is absent from the set is masked.
        const bool shown = m_dialog->m_revealed.count(m_field.key) > 0;
        m_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
      }
    }
    if (m_area) {
      if (m_area->toPlainText() != value) m_area->setPlainText(value);
      m_area->setEnabled(!saving);
      m_area->setAccessibleName(label);
    }
    if (m_button) {
      const bool generate = m_field.key == "uuid";
      m_button->setToolTip(generate ? nodeText(this, "Generate UUID", "生成 UUID")
                                    : nodeText(this, "Show or hide", "显示或隐藏"));
      m_button->setAccessibleName(m_button->toolTip());
      // The eye stays usable while saving; the generator does not.
      m_button->setEnabled(!generate || !saving);
    }
    m_hint->setText(qt(m_field.hint));
    m_hint->setVisible(!m_field.hint.empty());
    const auto error = m_dialog->fieldErrors().find(m_field.key);
    m_error->setVisible(error != m_dialog->fieldErrors().end());
    m_error->setText(error == m_dialog->fieldErrors().end() ? QString() : error->second);
    m_updating = false;
  }

 private:
  // Either generates a new uuid or toggles the masking of a secret, depending on the field key.
  void buttonClicked() {
    if (m_field.key == "uuid") {
      if (m_dialog->isSaving()) return;
      const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
      // setText() does not emit textEdited, so change() has to be called explicitly or the new
      // uuid would be visible but not stored.
      m_edit->setText(uuid);
      m_dialog->change(m_field.key, uuid);
      return;
    }
    auto& revealed = m_dialog->m_revealed;
    // erase() returns how many keys it removed: one means the secret was shown and is now hidden,
    // zero means it was hidden and gets inserted. No value changes, so refreshing this box is
    // enough.
    if (!revealed.erase(m_field.key)) revealed.insert(m_field.key);
    refresh();
  }

  NodeParameterDialog* m_dialog;
  NodeParameterField m_field;
  QLabel* m_label = nullptr;
  QLabel* m_state = nullptr;
  // Exactly one of m_switch, m_dropdown, m_edit and m_area is set for a box, and the constructor
  // decides which. The others stay null, and refresh() tests each before using it.
  CompactSwitch* m_switch = nullptr;
  DesktopDropdown<QString>* m_dropdown = nullptr;
  QLineEdit* m_edit = nullptr;
  QPlainTextEdit* m_area = nullptr;
  QToolButton* m_button = nullptr;
  QLabel* m_hint = nullptr;
  QLabel* m_error = nullptr;
  bool m_updating = false;
};

// Reads the values first, because the field boxes take their initial contents from them, then
// builds title, form and buttons. Without a node the form starts from the protocol's defaults and
// save() adds a new entry.
NodeParameterDialog::NodeParameterDialog(NodeProtocol protocol, std::optional<Node> node, NodeStore store,
                                         QWidget* parent)
    : QFrame(parent), m_protocol(protocol), m_node(std::move(node)), m_store(std::move(store)) {
  const AppTheme& theme = AppTheme::shared();
  const QString name = QStringLiteral("node-parameter-dialog");
  setObjectName(name);
  setStyleSheet(modalDialogStyleSheet(name));
  m_fields = NodeParameterSchema::fields(protocol);

  // The values before the first display: read from the node's link, or the
  // defaults with what the node itself knows when its link does not read.
  try {
    m_values = NodeParameterCodec::values(protocol, m_node ? &*m_node : nullptr);
  } catch (const std::exception&) {
    m_values = NodeParameterCodec::values(protocol);
    m_values["name"] = utf8(m_node->name);
    m_values["server"] = utf8(m_node->server);
    m_values["port"] = std::to_string(m_node->port);
    // Stays set once the link could not be read. It disables Save, makes save() return and stops
    // change() from clearing the message, so this dialog cannot replace the existing link with one
    // made from defaults.
    m_readFailed = true;
    m_formError = QStringLiteral("Unable to read existing parameters / 无法读取原节点参数");
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 18, 24, 18);
  column->setSpacing(12);
  auto* titleRow = new QHBoxLayout;
  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("node-parameter-title"));
  m_title->setWordWrap(true);
  m_title->setFont(theme.font(theme.text.titleMedium));
  m_title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primaryText)));
  m_title->setMaximumHeight(2 * QFontMetrics(m_title->font()).lineSpacing() + 4);
  titleRow->addWidget(m_title, 1);
  titleRow->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodes, this));
  m_close = new QToolButton(this);
  m_close->setObjectName(QStringLiteral("node-parameter-close"));
  m_close->setFont(AppTheme::iconFont(18));
  m_close->setText(AppTheme::icon(MaterialIcon::close));
  m_close->setAutoRaise(true);
  m_close->setCursor(Qt::PointingHandCursor);
  titleRow->addWidget(m_close);
  column->addLayout(titleRow);

  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName(QStringLiteral("node-parameter-scroll"));
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setWidgetResizable(true);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  m_body = new QWidget(m_scroll);
  m_grid = new QGridLayout(m_body);
  m_grid->setContentsMargins(0, 0, 8, 0);
  m_grid->setHorizontalSpacing(16);
  m_grid->setVerticalSpacing(18);
  m_scroll->setWidget(m_body);
  column->addWidget(m_scroll, 1);

  // Titles are created for all sections up front, as are the boxes for all fields. reflow() later
  // decides which are shown, so widgets are not recreated when a value changes.
  for (const char* section : kSections) {
    auto* title = new QLabel(m_body);
    title->setObjectName(QStringLiteral("node-section-") + QString::fromUtf8(section));
    title->setFont(theme.font(13, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primaryText)));
    m_sectionTitles[section] = title;
  }
  for (const NodeParameterField& field : m_fields) {
    const auto found = m_values.find(field.key);
    auto* box =
        new NodeParameterFieldBox(this, field, found == m_values.end() ? QString() : qt(found->second));
    // The constructor of the box uses the dialog as its parent, so it has to be moved into the
    // scrolled body. The box keeps its own pointer to the dialog, which the move does not affect.
    box->setParent(m_body);
    m_boxes[field.key] = box;
  }
  m_advancedToggle = new QPushButton(m_body);
  m_advancedToggle->setObjectName(QStringLiteral("node-advanced-toggle"));
  m_advancedToggle->setFlat(true);
  m_advancedToggle->setCursor(Qt::PointingHandCursor);
  m_advancedToggle->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 4px 0; }")
          .arg(cssColor(theme.colors.primary)));
  connect(m_advancedToggle, &QPushButton::clicked, this, &NodeParameterDialog::toggleAdvanced);

  m_formErrorLabel = new QLabel(this);
  m_formErrorLabel->setObjectName(QStringLiteral("node-parameter-form-error"));
  m_formErrorLabel->setWordWrap(true);
  m_formErrorLabel->setTextFormat(Qt::PlainText);
  m_formErrorLabel->setStyleSheet(QStringLiteral("color: #EF4444;"));
  column->addWidget(m_formErrorLabel);

  const DialogButtons buttons =
      makeDialogButtons(this, QStringLiteral("node-parameter-cancel"), QStringLiteral("node-parameter-save"));
  m_cancel = buttons.cancel;
  m_save = buttons.confirm;
  column->addLayout(buttons.row);
  connect(m_save, &QPushButton::clicked, this, &NodeParameterDialog::save);
  // Shared by Cancel and the close button. It has no effect while a save runs or before attach()
  // has set the host.
  const auto closeDialog = [this] {
    if (m_host && !m_saving) m_host->close();
  };
  connect(m_cancel, &QPushButton::clicked, this, closeDialog);
  connect(m_close, &QToolButton::clicked, this, closeDialog);
  DesktopLocaleScope::onLanguageChange(this, [this] { rebuild(); });
  rebuild();
}

NodeParameterDialog::~NodeParameterDialog() = default;

// To be called once the host has taken the dialog. Until then m_host is null and neither the
// buttons nor a finished save can close anything. The form is rebuilt because texts and column
// count depend on where the dialog sits.
void NodeParameterDialog::attach(ModalDialogHost* host) {
  m_host = host;
  rebuild();
}

// Asks for the height of the whole form on top of the dialog's own, with at least 200 for the
// latter. A natural height of 150 and a body of 540 give 740, and a natural height of 260 gives
// 800.
QSize NodeParameterDialog::sizeHint() const {
  const QSize natural = QFrame::sizeHint();
  return {kWidth, qMax(natural.height(), 200) + m_body->sizeHint().height()};
}

// Joins the translated label and the raw key, so the name used in configurations stays visible: in
// Chinese "port" becomes "端口 · port". A key without a translation, such as "port-range", appears
// by itself.
QString NodeParameterDialog::fieldLabel(const std::string& key) const {
  const char* chinese = chineseLabel(key);
  if (chinese == nullptr) return qt(key);
  if (key == "_tuic-version") return nodeText(this, "TUIC version", chinese);
  if (!key.empty() && key.front() == '_')
    return DesktopI18nContext::tr(this, qt(key), QString::fromUtf8(chinese));
  return DesktopI18nContext::tr(this, qt(key), QString::fromUtf8(chinese)) + QStringLiteral(" \u00B7 ") +
         qt(key);
}

// Applies to one protocol alone, and there only while "port-range" is not empty. Clearing the
// range unlocks the port at the next refresh.
bool NodeParameterDialog::portLocked() const {
  if (m_protocol != NodeProtocol::mieru) return false;
  const auto range = m_values.find("port-range");
  return range != m_values.end() && !range->second.empty();
}

// The one way from a control to m_values. It drops the error of the edited field, leaves those of
// other fields in place, and rebuilds because field visibility can depend on any value. Values of
// fields that become hidden stay in the map, so they return when the field does.
void NodeParameterDialog::change(const std::string& key, const QString& text) {
  m_values[key] = utf8(text);
  m_fieldErrors.erase(key);
  if (!m_readFailed) m_formError.reset();
  rebuild();
}

void NodeParameterDialog::toggleAdvanced() {
  m_advancedOpen = !m_advancedOpen;
  rebuild();
}

// Brings the widgets into line with the members and is called after each change of state. It does
// not alter values, so repeated calls are harmless.
void NodeParameterDialog::rebuild() {
  retranslate();
  for (auto& [key, box] : m_boxes) box->refresh();
  reflow();
  m_formErrorLabel->setText(m_formError.value_or(QString()));
  m_formErrorLabel->setVisible(m_formError.has_value());
  m_cancel->setEnabled(!m_saving);
  m_close->setEnabled(!m_saving);
  m_save->setEnabled(!m_saving && !m_readFailed);
  // The visible text of Save is set here, since it depends on m_saving; retranslate() covers its
  // accessible name.
  setButtonBusy(m_save, m_saving, nodeText(this, "Save", "保存"));
}

void NodeParameterDialog::retranslate() {
  const QString action =
      m_node ? nodeText(this, "Edit node", "编辑节点") : nodeText(this, "Add node", "添加节点");
  m_title->setText(action + QStringLiteral(" \u00B7 ") + NodeParameterSchema::label(m_protocol));
  m_close->setToolTip(nodeText(this, "Close", "关闭"));
  m_close->setAccessibleName(m_close->toolTip());
  for (auto& [section, title] : m_sectionTitles) title->setText(sectionTitle(this, section));
  // The arrow is a glyph of the icon set inside the button text, so the accessible name is set
  // separately without it.
  m_advancedToggle->setText(nodeText(this, "Advanced parameters", "高级参数") + QLatin1Char(' ') +
                            AppTheme::icon(m_advancedOpen ? kChevronUp : kChevronDown));
  m_advancedToggle->setAccessibleName(nodeText(this, "Advanced parameters", "高级参数"));
  m_cancel->setText(nodeText(this, "Cancel", "取消"));
  m_cancel->setAccessibleName(m_cancel->text());
  m_save->setAccessibleName(nodeText(this, "Save", "保存"));
}

// Lays out the visible fields in one or two columns. It runs on each edit and each resize, so it
// first describes the wanted layout as a list and compares it with the last one.
void NodeParameterDialog::reflow() {
  m_twoColumns = m_scroll->viewport()->width() >= kTwoColumnWidth;
  std::vector<std::string> plan;
  const auto visibleIn = [&](const std::string& section) {
    std::vector<NodeParameterFieldBox*> boxes;
    for (const NodeParameterField& field : m_fields) {
      // Visibility is judged from the current values, so choosing another transport, for instance,
      // can swap the fields of a section.
      if (field.section == section && field.visible(m_values)) boxes.push_back(m_boxes[field.key]);
    }
    return boxes;
  };
  // The same visible set in the same mode needs no new grid.
  for (const char* section : kSections) {
    if (std::string(section) == "advanced" && !m_advancedOpen) continue;
    for (NodeParameterFieldBox* box : visibleIn(section)) plan.push_back(box->field().key);
  }
  // The markers record the modes next to the field keys, as in "name", "server", "port", "#2",
  // "#closed". Without them, a change from two columns to one would leave the list equal and the
  // old grid in place.
  plan.push_back(m_twoColumns ? "#2" : "#1");
  plan.push_back(m_advancedOpen ? "#open" : "#closed");
  if (plan == m_laidOut) return;
  m_laidOut = plan;

  while (m_grid->count() > 0) delete m_grid->takeAt(0);
  for (auto& [key, box] : m_boxes) box->hide();
  for (auto& [key, title] : m_sectionTitles) title->hide();
  int row = 0;
  const auto placeSection = [&](const std::string& section) {
    const std::vector<NodeParameterFieldBox*> boxes = visibleIn(section);
    // A section with no visible field takes no row and shows no title.
    if (boxes.empty()) return;
    QLabel* title = m_sectionTitles[section];
    m_grid->addWidget(title, row++, 0, 1, 2);
    title->show();
    int columnIndex = 0;
    for (NodeParameterFieldBox* box : boxes) {
      // Multi-line fields span both columns even in the two-column mode. Two short fields after a
      // title in row 0 share row 1, and a multi-line field after them goes to row 2.
      const bool wide = !m_twoColumns || box->field().multiline;
      if (wide) {
        // Leaves a half-filled row before placing a wide box, which would otherwise overlap the
        // field in its left column.
        if (columnIndex != 0) ++row;
        m_grid->addWidget(box, row++, 0, 1, 2, Qt::AlignTop);
        columnIndex = 0;
      } else {
        m_grid->addWidget(box, row, columnIndex, Qt::AlignTop);
        if (++columnIndex == 2) {
          columnIndex = 0;
          ++row;
        }
      }
      box->show();
    }
    // Closes a row with a single field, so that the next section title starts below it.
    if (columnIndex != 0) ++row;
  };
  for (const char* section : {"basic", "protocol", "transport", "tls"}) placeSection(section);
  m_grid->addWidget(m_advancedToggle, row++, 0, 1, 2);
  if (m_advancedOpen) placeSection("advanced");
  m_grid->setColumnStretch(0, 1);
  m_grid->setColumnStretch(1, 1);
  m_grid->setRowStretch(row, 1);
}

void NodeParameterDialog::resizeEvent(QResizeEvent* event) {
  // The base class handles the event first; reflow() then reads the viewport width to choose
  // between one and two columns.
  QFrame::resizeEvent(event);
  reflow();
}

// Validates the values and either marks the faulty fields or starts the task. Nothing is stored
// when the check fails.
void NodeParameterDialog::save() {
  if (m_readFailed || m_saving) return;
  const NodeParameterErrors errors = NodeParameterCodec::errors(m_protocol, m_values);
  if (!errors.empty()) {
    // The previous marks are replaced as a whole, so fields that have become valid lose theirs.
    m_fieldErrors.clear();
    for (const auto& [key, message] : errors) m_fieldErrors[key] = qt(message);
    m_formError = nodeText(this, "Check the highlighted parameters", "请检查标红的参数");
    // Opened for any error, because a marked field in the collapsed advanced section would
    // otherwise not be seen.
    m_advancedOpen = true;
    rebuild();
    return;
  }
  QCoro::Task<> task = saveTask();
  SharedResult<>::run(std::move(task));
}

// Builds, tests and stores the link, then closes the dialog or shows why it failed. It is a member
// coroutine, so this may be destroyed during the wait.
QCoro::Task<> NodeParameterDialog::saveTask() {
  // Taken before the wait; afterwards the code goes through self alone, which becomes null if the
  // dialog has been deleted.
  QPointer<NodeParameterDialog> self(this);
  // Set before rebuild(), which then locks the controls and shows the busy button. It also makes a
  // second save() return at once.
  m_saving = true;
  rebuild();
  QString failure;
  try {
    const QString link = NodeParameterCodec::build(m_protocol, m_values, m_node ? &*m_node : nullptr);
    // A link the node store would refuse fails here, before anything is stored.
    NodeLinkParser::parse(link);
    const auto nameValue = m_values.find("name");
    const QString name = nameValue == m_values.end() ? QString() : qt(nameValue->second).trimmed();
    // An existing node is updated under its id, while without a node a new one is added. Both
    // receive the link and the trimmed name.
    SharedResult<> stored = m_node ? m_store.updateNode(m_node->id, link, name) : m_store.addNode(link, name);
    co_await stored;
  } catch (const NodeLinkParseException& error) {
    failure = error.toString();
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  // Ends quietly when the dialog is gone, has no host or is already closing, as there is nothing
  // left to close or to update.
  if (!self || !self->m_host || self->m_host->isClosing()) co_return;
  if (failure.isEmpty()) {
    self->m_host->close();
    co_return;
  }
  // Unlocks the form with the entered values kept, so the user can try again. The message stays
  // until the next edit, when change() clears it.
  self->m_saving = false;
  self->m_formError = nodeText(self, "Submission failed", "提交失败") + QStringLiteral(": ") + failure;
  self->rebuild();
}

namespace {

// The order matters: the dialog is created, handed to the host and then attached. The returned
// result completes when the host closes, whether or not anything was saved.
SharedResult<> openParameterDialog(const QWidget* context, NodeStore store, NodeProtocol protocol,
                                   std::optional<Node> node) {
  auto* dialog = new NodeParameterDialog(protocol, std::move(node), std::move(store));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  dialog->attach(host);
  return host->closed();
}

}  // namespace

SharedResult<> showEditNodeDialog(const QWidget* context, NodeStore store, const Node& node) {
  const std::optional<ParsedNodeLink> parsed = NodeLinkParser::tryParse(node.link);
  // The protocol found in the link takes precedence over the one recorded with the node, since the
  // form's values are read from that link. The recorded one is used when the link does not parse.
  return openParameterDialog(context, std::move(store), parsed ? parsed->protocol : node.protocol, node);
}

SharedResult<> showNewNodeDialog(const QWidget* context, NodeStore store, NodeProtocol protocol) {
  // Passing no node makes the form start from defaults and lets saveTask() call addNode().
  return openParameterDialog(context, std::move(store), protocol, std::nullopt);
}

}  // namespace zelk
