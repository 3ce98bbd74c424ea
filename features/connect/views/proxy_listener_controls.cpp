#include "features/connect/views/proxy_listener_controls.h"

#include <algorithm>
#include <vector>

#include <QBoxLayout>
#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>

#include "core/api/platform_words.h"
#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/user_error_text.h"
#include "core/storage/app_storage.h"
#include "features/connect/state/proxy_listener_state.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/setting_switch.h"

namespace zelk {

namespace {

constexpr char32_t kLanIcon = 0xE1BA;   // lan
constexpr char32_t kCopyIcon = 0xE14D;  // content_copy
constexpr int kGap = 12;
constexpr int kSwitchSpacing = 8;
constexpr int kFieldChrome = 56;  // the drop-down's padding and arrow around its text

QLabel* makeLabel(QWidget* parent, const char* key, const QFont& font, const QColor& color) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(key));
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color:%1; background:transparent;").arg(cssColor(color)));
  return label;
}

QToolButton* makeIconButton(QWidget* parent, const char* key, char32_t icon) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(key));
  button->setText(AppTheme::icon(icon));
  button->setFont(AppTheme::iconFont(16));
  button->setAutoRaise(true);
  button->setFixedSize(28, 28);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Process-wide: the notice of a system proxy that cannot be set shows once per run.
bool& unavailableSystemProxyNoticed() {
  static bool noticed = false;
  return noticed;
}

bool isPassing(MihomoStatus status) {
  return status == MihomoStatus::connecting || status == MihomoStatus::disconnecting;
}

}  // namespace

ProxyListenerControls::ProxyListenerControls(AppStorage& storage, ProxyListenerState& listeners,
                                             State<MihomoState>& core, Actions actions, QWidget* parent)
    : QWidget(parent),
      m_storage(storage),
      m_listeners(listeners),
      m_core(core),
      m_actions(std::move(actions)) {
  setObjectName(QStringLiteral("proxyListenerControls"));
  if (!m_actions.copy) {
    m_actions.copy = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  }
  build();
  connect(&m_listeners.settings(), &StateNotifier::changed, this, &ProxyListenerControls::rebuild);
  connect(&m_listeners.updating(), &StateNotifier::changed, this, &ProxyListenerControls::rebuild);
  connect(&m_listeners.addresses(), &StateNotifier::changed, this, &ProxyListenerControls::rebuild);
  connect(&m_core, &StateNotifier::changed, this, &ProxyListenerControls::rebuild);
  connect(&m_core, &StateNotifier::changed, this, &ProxyListenerControls::noticeUnavailableSystemProxy);
  // The switches show settings that other places change too.
  m_switchWatch = std::make_unique<BoxWatch>(m_storage.box().watch([this](const BoxChange& change) {
    const std::string& key = change.key.text();
    if (key == "tun_enabled" || key == "system_proxy_enabled") rebuild();
  }));
  DesktopLocaleScope::onLanguageChange(this, [this] { retranslate(); });
  retranslate();
  // A bar made while a connection already runs (the page opened later).
  noticeUnavailableSystemProxy();
}

ProxyListenerControls::~ProxyListenerControls() = default;

std::optional<QString> ProxyListenerControls::systemProxyUnavailable() const {
  return m_actions.systemProxyUnavailable ? m_actions.systemProxyUnavailable() : std::nullopt;
}

void ProxyListenerControls::noticeUnavailableSystemProxy() {
  const MihomoState& state = m_core.value();
  if (state.status != MihomoStatus::connected || state.tunEnabled || unavailableSystemProxyNoticed()) return;
  bool wanted = true;
  try {
    wanted = m_storage.systemProxyEnabled();
  } catch (const std::exception&) {
  }
  if (!wanted) return;
  const std::optional<QString> reason = systemProxyUnavailable();
  if (!reason || !m_actions.notice) return;
  unavailableSystemProxyNoticed() = true;
  m_actions.notice(*reason + QStringLiteral(" (") + localAddress() + QLatin1Char(')'));
}

QString ProxyListenerControls::tr2(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

ProxyListenerSettings ProxyListenerControls::settings() const {
  const auto& value = m_listeners.settings().value();
  if (value.hasData()) return value.value();
  // Before the holder's first value, straight from the box; a stored value of
  // the wrong kind shows as the defaults.
  const auto direct = ProxyListenerSettingsHolder::decode(m_storage);
  return direct.hasData() ? direct.value() : ProxyListenerSettings();
}

bool ProxyListenerControls::isBusy() const {
  return m_listeners.updating().value() || isPassing(m_core.value().status);
}

QString ProxyListenerControls::selected() const {
  const ProxyListenerSettings current = settings();
  return current.lanEnabled() ? current.lanAddress() : QString();
}

bool ProxyListenerControls::selectedAvailable() const {
  const auto& listing = m_listeners.addresses().value();
  if (!listing.hasData()) return false;
  const QString chosen = selected();
  for (const LanProxyAddress& address : listing.value()) {
    if (address.address == chosen) return true;
  }
  return false;
}

int ProxyListenerControls::port() const {
  try {
    return m_storage.mihomoMixedPort();
  } catch (const std::exception&) {
    return 7890;
  }
}

QString ProxyListenerControls::localAddress() const {
  return QStringLiteral("127.0.0.1:") + QString::number(port());
}

void ProxyListenerControls::build() {
  const AppTheme& theme = AppTheme::shared();
  m_grid = new QGridLayout(this);
  m_grid->setContentsMargins(16, 10, 16, 10);
  m_grid->setHorizontalSpacing(kGap);
  m_grid->setVerticalSpacing(8);

  m_icon = makeLabel(this, "proxyListenerIcon", AppTheme::iconFont(18), theme.colors.accentText);
  m_icon->setText(AppTheme::icon(kLanIcon));
  m_icon->setAccessibleName(QStringLiteral("LAN"));

  m_localTitle =
      makeLabel(this, "localProxyTitle", theme.font(13, QFont::DemiBold), theme.colors.primaryText);
  m_localField = new QWidget(this);
  m_localField->setObjectName(QStringLiteral("localProxyField"));
  auto* localRow = new QHBoxLayout(m_localField);
  localRow->setContentsMargins(0, 0, 0, 0);
  localRow->setSpacing(4);
  m_localAddress =
      makeLabel(m_localField, "localProxyAddress", AppTheme::monoFont(13), theme.colors.primaryText);
  m_localAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_copyLocal = makeIconButton(m_localField, "copyLocalProxy", kCopyIcon);
  localRow->addWidget(m_localAddress);
  localRow->addWidget(m_copyLocal);
  connect(m_copyLocal, &QToolButton::clicked, this, [this] {
    m_actions.copy(localAddress());
    if (m_actions.notice) m_actions.notice(tr2("Copied", "已复制"));
  });

  m_lanTitle = makeLabel(this, "lanProxyTitle", theme.font(13, QFont::DemiBold), theme.colors.primaryText);
  m_lanField = new QWidget(this);
  m_lanField->setObjectName(QStringLiteral("lanProxyField"));
  auto* lanRow = new QHBoxLayout(m_lanField);
  lanRow->setContentsMargins(0, 0, 0, 0);
  lanRow->setSpacing(4);
  m_dropdown = new DesktopDropdown<QString>(QString(), {}, {}, {}, std::nullopt, 288, m_lanField);
  m_dropdown->setObjectName(QStringLiteral("lanProxyDropdown"));
  m_dropdown->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  m_refresh = makeIconButton(m_lanField, "refreshLanAddresses", MaterialIcon::refresh);
  m_copyLan = makeIconButton(m_lanField, "copyLanProxy", kCopyIcon);
  lanRow->addWidget(m_dropdown);
  lanRow->addWidget(m_refresh);
  lanRow->addWidget(m_copyLan);
  connect(m_refresh, &QToolButton::clicked, this, [this] {
    if (!isBusy()) m_listeners.invalidateAddresses();
  });
  connect(m_copyLan, &QToolButton::clicked, this, [this] {
    if (!selectedAvailable()) return;
    m_actions.copy(selected() + QLatin1Char(':') + QString::number(port()));
    if (m_actions.notice) m_actions.notice(tr2("Copied", "已复制"));
  });

  m_switches = new QWidget(this);
  m_switches->setObjectName(QStringLiteral("proxyListenerSwitches"));
  m_switchBox = new QBoxLayout(QBoxLayout::LeftToRight, m_switches);
  m_switchBox->setContentsMargins(0, 0, 0, 0);
  m_switchBox->setSpacing(kGap);
  const auto group = [this](const char* key) {
    auto* box = new QWidget(m_switches);
    box->setObjectName(QString::fromLatin1(key));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kSwitchSpacing);
    m_switchBox->addWidget(box);
    return std::pair{box, row};
  };
  const auto [tunGroup, tunRow] = group("tunGroup");
  m_tunLabel = makeLabel(tunGroup, "tunLabel", theme.font(13), theme.colors.primaryText);
  m_tunLabel->setText(QStringLiteral("TUN"));
  m_tun = new SettingSwitch(false, {}, m_actions.notice, tunGroup);
  m_tun->setObjectName(QStringLiteral("tunSwitch"));
  m_tun->setAccessibleName(QStringLiteral("TUN"));
  m_tunHelp = makeLabel(tunGroup, "tunHelp", theme.font(11), theme.colors.secondaryText);
  tunRow->addWidget(m_tunLabel);
  tunRow->addWidget(m_tun);
  tunRow->addWidget(m_tunHelp, 1);
  const auto [systemGroup, systemRow] = group("systemProxyGroup");
  m_systemLabel = makeLabel(systemGroup, "systemProxyLabel", theme.font(13), theme.colors.primaryText);
  m_system = new SettingSwitch(true, {}, m_actions.notice, systemGroup);
  m_system->setObjectName(QStringLiteral("systemProxySwitch"));
  systemRow->addWidget(m_systemLabel);
  systemRow->addWidget(m_system);
  systemRow->addStretch(1);

  m_help = makeLabel(this, "proxyListenerHelp", theme.font(11), theme.colors.secondaryText);
  m_help->setWordWrap(true);
}

SharedResult<> ProxyListenerControls::storeTun(bool value) {
  SharedResult<> stored = m_storage.setTunEnabled(value);
  const QPointer<ProxyListenerControls> self(this);
  SharedResult<> done;
  stored.onDone([self, stored, done]() mutable {
    if (stored.isFailed()) {
      done.fail(stored.error());
      return;
    }
    // The running core is not touched: TUN applies from the next connection.
    if (self && self->m_actions.notice) {
      self->m_actions.notice(
          kWindowsBuild
              ? self->tr2("TUN takes effect on the next connection. Reconnect if already connected. "
                          "Windows TUN requires administrator permission.",
                          "TUN 模式将在下次连接时生效；已连接时请重新连接。Windows 使用 TUN "
                          "需要管理员权限。")
              : self->tr2("TUN takes effect on the next connection. Reconnect if already connected. "
                          "The TUN device needs root rights: the system asks for your password once.",
                          "TUN 模式将在下次连接时生效；已连接时请重新连接。TUN 设备需要 root "
                          "权限：系统会请求一次密码验证。"));
    }
    done.complete();
  });
  return done;
}

void ProxyListenerControls::chooseLan(const QString& value) {
  const ProxyListenerSettings current = settings();
  ProxyListenerSettings next;
  if (value.isEmpty()) {
    next = current.copyWith(false);
  } else {
    const auto& listing = m_listeners.addresses().value();
    bool listed = false;
    if (listing.hasData()) {
      for (const LanProxyAddress& address : listing.value()) listed = listed || address.address == value;
    }
    if (!listed) return;
    next = current.copyWith(true, value);
  }
  if (!m_actions.setProxyListeners) return;
  SharedResult<> changed;
  try {
    changed = m_actions.setProxyListeners(next);
  } catch (...) {
    changed = SharedResult<>::failed(std::current_exception());
  }
  const QPointer<ProxyListenerControls> self(this);
  changed.onDone([self, changed] {
    if (self && changed.isFailed() && self->m_actions.notice)
      self->m_actions.notice(userErrorText(changed.error()));
  });
}

void ProxyListenerControls::retranslate() {
  m_localTitle->setText(tr2("Local proxy", "本地代理"));
  m_lanTitle->setText(tr2("LAN proxy", "局域网代理"));
  const QString copyText = tr2("Copy address", "复制地址");
  for (QToolButton* copy : {m_copyLocal, m_copyLan}) {
    copy->setToolTip(copyText);
    copy->setAccessibleName(copyText);
  }
  m_refresh->setToolTip(tr2("Refresh", "刷新"));
  m_refresh->setAccessibleName(tr2("Refresh", "刷新"));
  m_tunHelp->setText(tr2("TUN changes take effect on the next connection; reconnect if already connected.",
                         "TUN 开关变更在下次连接时生效；当前已连接需重新连接。"));
  m_systemLabel->setText(tr2("Enable system proxy", "启用系统代理"));
  m_system->setAccessibleName(tr2("Enable system proxy", "启用系统代理"));
  m_help->setText(
      tr2("Set an app HTTP or SOCKS5 proxy to this address; it is available while Zelk is connected.",
          "将应用的 HTTP 或 SOCKS5 代理设置为此地址，Zelk 连接后生效。"));
  rebuild();
}

void ProxyListenerControls::rebuild() {
  const bool busy = isBusy();
  const QString chosen = selected();
  const bool available = selectedAvailable();
  const QString portText = QString::number(port());
  const auto& listing = m_listeners.addresses().value();

  m_localAddress->setText(localAddress());

  QList<DesktopDropdownOption<QString>> options;
  options.append({QString(), tr2("Disabled", "不启用"), std::nullopt, true});
  if (!chosen.isEmpty() && !available) {
    const QString field = chosen + QLatin1Char(':') + portText;
    options.append({chosen, field + QStringLiteral(" · ") + tr2("Unavailable", "不可用"), field, false});
  }
  if (listing.hasData()) {
    for (const LanProxyAddress& address : listing.value()) {
      const QString field = address.address + QLatin1Char(':') + portText;
      options.append({address.address, field + QStringLiteral(" · ") + address.interfaceName, field, true});
    }
  }
  DesktopDropdownDecoration decoration;
  decoration.hintText =
      listing.isLoading() ? tr2("Loading", "加载中") : tr2("No LAN IP available", "暂无可用的局域网 IP");
  m_dropdown->setDecoration(decoration);
  QString closedText = tr2("Disabled", "不启用");
  for (const auto& option : options) {
    if (option.value == chosen) closedText = option.selectedLabel.value_or(option.label);
  }
  const QFontMetrics metrics(m_dropdown->shownText() ? m_dropdown->shownText()->font() : font());
  m_dropdown->setFixedWidth(lanFieldWidth(metrics.horizontalAdvance(closedText), kFieldChrome));
  DesktopDropdown<QString>::OnChanged onChanged;
  if (!busy) onChanged = [this](const QString& value) { chooseLan(value); };
  m_dropdown->setState(chosen, options, onChanged);
  // The field names itself after its hint; to assistive tools it is the LAN proxy choice.
  m_dropdown->setAccessibleName(tr2("LAN proxy", "局域网代理"));

  m_refresh->setEnabled(!busy);
  m_copyLan->setEnabled(available);

  // A stored value of the wrong kind shows as the setting's default.
  const auto readOr = [](auto read, bool fallback) {
    try {
      return read();
    } catch (const std::exception&) {
      return fallback;
    }
  };
  const bool tunOn = readOr([this] { return m_storage.tunEnabled(); }, false);
  const bool systemOn = readOr([this] { return m_storage.systemProxyEnabled(); }, true);
  // TUN stays available while busy or connected: it only stores the choice.
  m_tun->rebuild(tunOn, [this](bool value) { return storeTun(value); });
  SettingSwitch::ChangeAction systemAction;
  const std::optional<QString> unavailable = systemProxyUnavailable();
  if (!busy && !unavailable && m_actions.setSystemProxyEnabled)
    systemAction = m_actions.setSystemProxyEnabled;
  // Unavailable, the switch shows off and takes no change; its reason is its
  // tooltip and, for assistive tools, its description.
  m_system->rebuild(systemOn && !unavailable, systemAction);
  m_system->setToolTip(unavailable.value_or(QString()));
  m_system->setAccessibleDescription(unavailable.value_or(QString()));
  m_systemLabel->setToolTip(unavailable.value_or(QString()));
  arrange(false);
}

ProxyListenerWidths ProxyListenerControls::measure() const {
  ProxyListenerWidths widths;
  widths.icon = m_icon->sizeHint().width();
  widths.localTitle = m_localTitle->sizeHint().width();
  widths.localAddress = m_localField->sizeHint().width();
  widths.lanTitle = m_lanTitle->sizeHint().width();
  widths.lanField = m_lanField->sizeHint().width();
  // The switches as they stand side by side, whatever their arrangement now:
  // each label as wide as it draws its line (shaped right-to-left text can be
  // wider than its advance), and the spacing of both rows, the system
  // proxy's row closing with its stretch.
  const auto advance = [](const QLabel* label) {
    return label->fontMetrics()
        .boundingRect(QRect(0, 0, 100000, 1000), Qt::AlignLeft | Qt::TextSingleLine, label->text())
        .width();
  };
  widths.switches = advance(m_tunLabel) + m_tun->sizeHint().width() + advance(m_tunHelp) +
                    advance(m_systemLabel) + m_system->sizeHint().width() + 4 * kSwitchSpacing + kGap;
  widths.gap = kGap;
  return widths;
}

// The bar arranges itself for the width it is given, so the arrangement it
// has must not hold it wide: as narrow as its stacked arrangement needs, or a
// window made smaller (after a language change laid the bar on one line)
// could not shrink below the one-line width.
QSize ProxyListenerControls::minimumSizeHint() const {
  QSize hint = QWidget::minimumSizeHint();
  const ProxyListenerWidths w = measure();
  const auto advance = [](const QLabel* label) {
    return label->fontMetrics().horizontalAdvance(label->text());
  };
  // Stacked, the switches stand one above the other and the TUN help wraps.
  const int switches = std::max(advance(m_tunLabel) + m_tun->sizeHint().width(),
                                advance(m_systemLabel) + m_system->sizeHint().width()) +
                       2 * kSwitchSpacing;
  const QMargins margins = m_grid->contentsMargins();
  const int stacked = margins.left() + margins.right() + w.icon + w.gap +
                      std::max({w.localTitle, w.localAddress, w.lanTitle, w.lanField, switches});
  hint.setWidth(std::min(hint.width(), stacked));
  return hint;
}

void ProxyListenerControls::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(false);
}

void ProxyListenerControls::arrange(bool force) {
  const QMargins margins = m_grid->contentsMargins();
  const int available = width() - margins.left() - margins.right();
  const ProxyListenerPlacement placement = placeProxyListenerBar(available, measure());
  if (!force && m_arranged && placement == m_placement) return;
  m_placement = placement;
  m_arranged = true;
  while (QLayoutItem* item = m_grid->takeAt(0)) delete item;
  for (int column = 0; column < 8; ++column) m_grid->setColumnStretch(column, 0);
  // Each arrangement as its grid cells: (widget, row, column, columns spanned).
  struct Cell {
    QWidget* widget;
    int row;
    int column;
    int span;
  };
  std::vector<Cell> cells;
  int stretchColumn = 0;
  switch (placement.arrangement) {
    case ProxyListenerArrangement::oneLine:
      cells = {{m_icon, 0, 0, 1},     {m_localTitle, 0, 1, 1}, {m_localField, 0, 2, 1},
               {m_lanTitle, 0, 3, 1}, {m_lanField, 0, 4, 1},   {m_switches, 0, 5, 1}};
      stretchColumn = 6;
      break;
    case ProxyListenerArrangement::twoRows:
      cells = {{m_icon, 0, 0, 1},
               {m_localTitle, 0, 1, 1},
               {m_lanTitle, 0, 2, 1},
               {m_localField, 1, 1, 1},
               {m_lanField, 1, 2, 1}};
      cells.push_back(placement.switchesOnTitleRow ? Cell{m_switches, 0, 3, 1} : Cell{m_switches, 2, 1, 3});
      stretchColumn = 4;
      break;
    case ProxyListenerArrangement::stacked:
      cells = {{m_icon, 0, 0, 1},     {m_localTitle, 0, 1, 1}, {m_localField, 1, 1, 1},
               {m_lanTitle, 2, 1, 1}, {m_lanField, 3, 1, 1},   {m_switches, 4, 1, 1}};
      stretchColumn = 2;
      break;
  }
  // Stacked, the two switches stand one above the other and the TUN help wraps.
  const bool stacked = placement.arrangement == ProxyListenerArrangement::stacked;
  m_switchBox->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  m_tunHelp->setWordWrap(stacked);
  int helpRow = 0;
  for (const Cell& cell : cells) {
    m_grid->addWidget(cell.widget, cell.row, cell.column, 1, cell.span, Qt::AlignLeft | Qt::AlignVCenter);
    helpRow = std::max(helpRow, cell.row + 1);
  }
  m_grid->setColumnStretch(stretchColumn, 1);
  // The help line always comes last, under the columns in use only: spanning
  // empty columns, it would give them the gaps the placement did not count.
  m_grid->addWidget(m_help, helpRow, 0, 1, stretchColumn);
}

}  // namespace zelk
