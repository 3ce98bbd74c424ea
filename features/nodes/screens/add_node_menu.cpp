#include "features/nodes/screens/add_node_menu.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "features/nodes/models/node_parameter_schema.h"
#include "features/nodes/screens/add_node_dialog.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/services/node_qr_image.h"
#include "features/nodes/views/node_view_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/file_choice.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/scrolling_menu.h"

namespace zelk {
namespace {

constexpr char32_t kAddIcon = 0xE145;      // add
constexpr char32_t kChevronIcon = 0xE5CF;  // expand_more

// A painted button that opens a menu: to a screen reader a menu button,
// unavailable while an addition runs, that opens its menu when pressed.
class AddNodeMenuAccessible final : public QAccessibleWidget {
 public:
  explicit AddNodeMenuAccessible(AddNodeMenu* button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.hasPopup = true;
    if (static_cast<const AddNodeMenu*>(widget())->isBusy()) state.disabled = true;
    return state;
  }

  QStringList actionNames() const override {
    if (state().disabled) return {};
    return {showMenuAction(), pressAction()};
  }

  void doAction(const QString& name) override {
    if (name == showMenuAction() || name == pressAction()) static_cast<AddNodeMenu*>(widget())->openMenu();
  }

  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  // The open menu is a window of its own, which the application's list of
  // windows leaves out as a popup: a screen reader reaches it, as with any
  // menu button, as the button's child.
  int childCount() const override { return openMenu() != nullptr ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    QWidget* menu = openMenu();
    return index == 0 && menu != nullptr ? QAccessible::queryAccessibleInterface(menu) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    QWidget* menu = openMenu();
    return menu != nullptr && child != nullptr && child->object() == menu ? 0 : -1;
  }

 private:
  QWidget* openMenu() const {
    QWidget* menu = static_cast<const AddNodeMenu*>(widget())->menu();
    return menu != nullptr && menu->isVisible() ? menu : nullptr;
  }
};

QAccessibleInterface* addNodeMenuAccessibleFactory(const QString&, QObject* object) {
  auto* button = qobject_cast<AddNodeMenu*>(object);
  return button != nullptr ? new AddNodeMenuAccessible(button) : nullptr;
}

class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

AddNodeMenuEnvironment AddNodeMenuEnvironment::system(NodeStore store) {
  AddNodeMenuEnvironment environment;
  environment.store = std::move(store);
  environment.decode = [](const QByteArray& bytes) { return decodeNodeQrImage(bytes); };
  environment.pickFile = [](QWidget* parent, const QString& label, const QStringList& extensions) {
    QStringList patterns;
    for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
    return chooseFile(parent, {.mode = FileChoice::Mode::Open,
                               .filter = label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                                         QLatin1Char(')')});
  };
  return environment;
}

AddNodeMenu::AddNodeMenu(AddNodeMenuEnvironment environment, QWidget* parent)
    : QWidget(parent), m_environment(std::move(environment)) {
  static const bool accessible = (QAccessible::installFactory(&addNodeMenuAccessibleFactory), true);
  Q_UNUSED(accessible);
  setObjectName(QStringLiteral("add-node-menu"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(label());
}

QString AddNodeMenu::label() const { return nodeText(this, "Add node", "添加节点"); }

QSize AddNodeMenu::sizeHint() const {
  const QFontMetrics metrics(AppTheme::shared().font(13, QFont::DemiBold));
  return {metrics.horizontalAdvance(label()) + 16 + 18 + 6 + 18 + 14, 34};
}

void AddNodeMenu::paintEvent(QPaintEvent*) {
  const AppColors& colors = AppTheme::shared().colors;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(m_busy ? 0.5 : 1.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colors.primary);
  painter.drawRoundedRect(QRectF(rect()), 6, 6);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  QRect icon(rtl ? width() - 14 - 18 : 14, (height() - 18) / 2, 18, 18);
  QRect chevron(rtl ? 8 : width() - 8 - 18, (height() - 18) / 2, 18, 18);
  painter.setPen(Qt::white);
  if (m_busy) {
    painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(QRectF(icon).adjusted(3, 3, -3, -3), 0, 270 * 16);
  } else {
    painter.setFont(AppTheme::iconFont(18));
    painter.drawText(icon, Qt::AlignCenter, AppTheme::icon(kAddIcon));
  }
  painter.setPen(Qt::white);
  painter.setFont(AppTheme::iconFont(18));
  painter.drawText(chevron, Qt::AlignCenter, AppTheme::icon(kChevronIcon));
  painter.setFont(AppTheme::shared().font(13, QFont::DemiBold));
  const QRect text = rtl ? QRect(chevron.right() + 4, 0, icon.left() - chevron.right() - 10, height())
                         : QRect(icon.right() + 6, 0, chevron.left() - icon.right() - 10, height());
  painter.drawText(text, Qt::AlignCenter, label());
}

void AddNodeMenu::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) openMenu();
}

void AddNodeMenu::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    openMenu();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AddNodeMenu::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    setAccessibleName(label());
    updateGeometry();
    update();
  }
}

void AddNodeMenu::openMenu() {
  if (m_busy) return;
  if (m_menu) m_menu->close();
  // A menu taller than the window still scrolls, without a scrollbar, in one column.
  auto* menu = new ScrollingMenu(this);
  menu->setObjectName(QStringLiteral("add-node-menu-list"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const auto add = [menu](const QString& key, const QString& text) {
    QAction* action = menu->addAction(text);
    action->setObjectName(key);
    return action;
  };
  QPointer<AddNodeMenu> self(this);
  connect(add(QStringLiteral("node-menu-import-links"), nodeText(this, "Import links", "导入链接")),
          &QAction::triggered, this, [this] { showAddNodeDialog(this, m_environment.store); });
  connect(
      add(QStringLiteral("node-menu-import-qr-image"), nodeText(this, "Add from QR image", "从二维码中添加")),
      &QAction::triggered, this, [this] { importQrImage(); });
  menu->addSeparator();
  for (NodeProtocol protocol : NodeParameterSchema::protocols()) {
    connect(add(QStringLiteral("node-menu-add-") + key(protocol), NodeParameterSchema::label(protocol)),
            &QAction::triggered, this,
            [this, protocol] { showNewNodeDialog(this, m_environment.store, protocol); });
  }
  m_menu = menu;
  menu->popup(mapToGlobal(QPoint(0, height() + 4)));
  // Right-aligned with the button in a right-to-left window, once its width is known.
  if (layoutDirection() == Qt::RightToLeft)
    menu->move(mapToGlobal(QPoint(width() - menu->width(), height() + 4)));
}

void AddNodeMenu::importQrImage() {
  if (m_busy) return;
  QCoro::Task<> task = importTask();
  SharedResult<>::run(std::move(task));
}

QString AddNodeMenu::failureMessage(const QObject* context, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NodeQrImageException& failure) {
    switch (failure.failure()) {
      case NodeQrImageFailure::invalidImage:
        return nodeText(context, "Cannot read this image. Choose a PNG, JPG or another supported image.",
                        "无法识别图片格式，请选择 PNG、JPG 等图片。");
      case NodeQrImageFailure::noQrCode:
        return nodeText(context, "No QR code found. Choose an image with a clear, complete QR code.",
                        "图片中未识别到二维码，请选择清晰、完整的二维码图片。");
      case NodeQrImageFailure::invalidLink:
        return nodeText(context, "The QR code does not contain valid node links.",
                        "二维码中没有有效的节点链接。");
    }
  } catch (...) {
  }
  return nodeText(context, "Cannot read the QR image. Please choose it again.",
                  "无法读取二维码图片，请重新选择。");
}

QCoro::Task<> AddNodeMenu::importTask() {
  QPointer<AddNodeMenu> self(this);
  m_busy = true;
  setEnabled(false);
  update();
  std::optional<QString> text;
  std::optional<QString> message;
  try {
    SharedResult<std::optional<QString>> picked =
        m_environment.pickFile(this, nodeText(this, "QR code image", "二维码图片"),
                               {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("gif")});
    const std::optional<QString> path = co_await picked;
    if (path) {
      // The size first: a huge file picked by mistake is refused unread.
      const QFileInfo info(*path);
      if (info.size() > kMaxImageBytes) throw NodeQrImageException::of(NodeQrImageFailure::invalidImage);
      QFile file(*path);
      if (!file.open(QIODevice::ReadOnly)) throw FileReadError("cannot open the file");
      const QByteArray bytes = file.read(kMaxImageBytes + 1);
      if (bytes.size() > kMaxImageBytes) throw NodeQrImageException::of(NodeQrImageFailure::invalidImage);
      SharedResult<QString> decoded = m_environment.decode(bytes);
      const QString found = co_await decoded;
      text = found;
    }
  } catch (...) {
    message = self ? failureMessage(self, std::current_exception()) : QString();
  }
  if (!self) co_return;
  self->m_busy = false;
  self->setEnabled(true);
  self->update();
  if (!self->isVisible()) co_return;
  if (text) {
    SharedResult<> closed = showAddNodeDialog(self, self->m_environment.store, *text);
    co_await closed;
  } else if (message) {
    NoticeHost::showNotice(self, *message);
  }
}

}  // namespace zelk
