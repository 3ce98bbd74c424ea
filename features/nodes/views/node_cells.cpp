#include "features/nodes/views/node_cells.h"

#include <algorithm>
#include <cmath>

#include <QCache>
#include <QEnterEvent>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "core/i18n/app_i18n.h"
#include "features/nodes/views/node_view_text.h"
#include "ui/services/app_assets.h"
#include "ui/theme/theme.h"

namespace zelk {
namespace {

struct RiskRow {
  QRgb main;
  QRgb edge;
  const char* english;
  const char* chinese;
  const char* effectEnglish;
  const char* effectChinese;
  const char* range;
};

const RiskRow& riskRow(NodeIPRisk risk) {
  static const RiskRow rows[] = {
      {0xFF22C55E, 0xFF166534, "Extremely clean", "极度纯净", "Less likely to trigger extra checks",
       "通常较少触发额外验证", "0\u20139"},
      {0xFF4ADE80, 0xFF22C55E, "Clean", "纯净", "Usually accessible; site rules still apply",
       "一般可正常访问，仍取决于网站策略", "10\u201324"},
      {0xFFD9E041, 0xFF9CA824, "Neutral", "中性", "Some services may request a CAPTCHA",
       "部分服务可能要求验证码", "25\u201339"},
      {0xFFFDE047, 0xFFEAB308, "Mild risk", "轻微风险", "May face more CAPTCHA or sign-in checks",
       "可能更频繁遇到验证码或登录验证", "40\u201354"},
      {0xFFFB923C, 0xFFF97316, "Elevated risk", "稍高风险", "May face access limits or extra verification",
       "可能被限制访问或要求额外身份验证", "55\u201370"},
      {0xFFEF4444, 0xFF991B1B, "Extreme risk", "极度风险",
       "May be blocked or have sign-in and account restrictions", "可能被拦截或限制登录，账号也可能受限",
       "71\u2013100"},
  };
  return rows[int(risk)];
}

constexpr QRgb kUnknownRiskMain = 0xFF8A94A8;
constexpr QRgb kUnknownRiskEdge = 0xFF5A6478;
constexpr QRgb kFlagFallback = 0xFF718096;

QFont pillFont() {
  static const QFont font = AppTheme::shared().font(NodePillMetrics::fontSize, QFont::DemiBold);
  return font;
}

}  // namespace

std::optional<NodeIPRisk> nodeIPRiskForScore(std::optional<int> score) {
  if (!score || *score < 0 || *score > 100) return std::nullopt;
  const int s = *score;
  if (s < 10) return NodeIPRisk::pristine;
  if (s < 25) return NodeIPRisk::clean;
  if (s < 40) return NodeIPRisk::neutral;
  if (s < 55) return NodeIPRisk::mild;
  if (s <= 70) return NodeIPRisk::elevated;
  return NodeIPRisk::extreme;
}

QColor nodeIPRiskMainColor(std::optional<NodeIPRisk> risk) {
  return QColor::fromRgba(risk ? riskRow(*risk).main : kUnknownRiskMain);
}

QColor nodeIPRiskEdgeColor(std::optional<NodeIPRisk> risk) {
  return QColor::fromRgba(risk ? riskRow(*risk).edge : kUnknownRiskEdge);
}

QString nodeIPRiskLabel(const QObject* context, std::optional<NodeIPRisk> risk) {
  if (!risk) return nodeText(context, "Risk unknown", "风险未知");
  return nodeText(context, riskRow(*risk).english, riskRow(*risk).chinese);
}

QString nodeIPRiskPossibleEffect(const QObject* context, NodeIPRisk risk) {
  return nodeText(context, riskRow(risk).effectEnglish, riskRow(risk).effectChinese);
}

QString nodeIPRiskRange(NodeIPRisk risk) { return QString::fromUtf8(riskRow(risk).range); }

QString nodeIPTypeLabel(const QObject* context, NodeIpType type) {
  switch (type) {
    case NodeIpType::home:
      return nodeText(context, "Residential", "住宅");
    case NodeIpType::idc:
      return nodeText(context, "IDC", "机房");
    case NodeIpType::iplc:
    case NodeIpType::unknown:
      break;
  }
  return nodeText(context, "Unknown", "未知");
}

QColor protocolBadgeColor(NodeProtocol protocol) {
  switch (protocol) {
    case NodeProtocol::vlessVision:
    case NodeProtocol::vlessReality:
      return QColor(0x3B82F6);
    case NodeProtocol::trojan:
      return QColor(0xA855F7);
    case NodeProtocol::vmess:
      return QColor(0x06B6D4);
    case NodeProtocol::hysteria2:
      return QColor(0xF59E0B);
    case NodeProtocol::tuic:
      return QColor(0xEC4899);
    case NodeProtocol::shadowsocks:
    case NodeProtocol::shadowsocksR:
      return QColor(0x14B8A6);
    case NodeProtocol::socks5:
    case NodeProtocol::http:
    case NodeProtocol::ssh:
      return QColor(0x64748B);
    case NodeProtocol::snell:
    case NodeProtocol::anyTls:
    case NodeProtocol::trustTunnel:
      return QColor(0x0EA5E9);
    case NodeProtocol::mieru:
    case NodeProtocol::sudoku:
      return QColor(0x22C55E);
    case NodeProtocol::masque:
    case NodeProtocol::wireGuard:
      return QColor(0x8B5CF6);
    case NodeProtocol::unknown:
      break;
  }
  return QColor(0x5A6478);
}

StatusBadgeLook statusBadgeLook(const QObject* context, NodeStatus status, bool connected) {
  const QString filled = QStringLiteral("\u25CF ");
  const QString hollow = QStringLiteral("\u25CB ");
  if (connected) return {filled + nodeText(context, "Connected", "已连接"), QColor(0x3B82F6), true};
  switch (status) {
    case NodeStatus::active:
      return {filled + nodeText(context, "Available", "在线"), QColor(0x22C55E), false};
    case NodeStatus::unreachable:
      return {hollow + nodeText(context, "Unavailable", "不可达"), QColor(0xEF4444), false};
    case NodeStatus::expired:
      return {hollow + nodeText(context, "Expired", "已过期"), QColor(0xF59E0B), false};
    case NodeStatus::disabled:
      return {hollow + nodeText(context, "Disabled", "已禁用"), QColor(0x5A6478), false};
    case NodeStatus::unknown:
      break;
  }
  return {hollow + nodeText(context, "Not tested", "未检测"), QColor(0x5A6478), false};
}

int signalLevelForLatency(int latencyMs) {
  if (latencyMs <= 0) return 0;
  if (latencyMs < 50) return 4;
  if (latencyMs < 100) return 3;
  if (latencyMs < 200) return 2;
  return 1;
}

std::optional<QString> flagImageCode(const QString& countryCode) {
  QString code = countryCode.trimmed().toLower();
  if (code == QLatin1String("uk")) code = QStringLiteral("gb");
  if (code.size() != 2) return std::nullopt;
  for (QChar c : code) {
    if (c < QLatin1Char('a') || c > QLatin1Char('z')) return std::nullopt;
  }
  return code;
}

QPixmap countryFlagPixmap(const QString& countryCode, int width, qreal devicePixelRatio) {
  const std::optional<QString> code = flagImageCode(countryCode);
  if (!code || width <= 0) return {};
  // Bounded: one entry per code and size, at most a few hundred codes exist.
  static QCache<QString, QPixmap> cache(600);
  const QString cacheKey = *code + QLatin1Char('/') + QString::number(width) + QLatin1Char('@') +
                           QString::number(devicePixelRatio);
  if (QPixmap* hit = cache.object(cacheKey)) return *hit;
  QPixmap result;
  const QString path = appAssetPath(QStringLiteral("assets/flags/png/") + *code + QStringLiteral(".png"));
  QImage source;
  if (!path.isEmpty() && QFile::exists(path)) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    source = reader.read();
  }
  if (!source.isNull()) {
    const QSizeF logical(width, width * 0.75);
    const QSize device = (logical * devicePixelRatio).toSize();
    QImage canvas(device, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(device)), 2 * devicePixelRatio, 2 * devicePixelRatio);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(device)), source);
    painter.end();
    result = QPixmap::fromImage(canvas);
    result.setDevicePixelRatio(devicePixelRatio);
  }
  // A missing image is remembered too: the file system is asked once.
  cache.insert(cacheKey, new QPixmap(result));
  return result;
}

namespace {

QTextOption pillWrapOption() {
  QTextOption option(Qt::AlignCenter);
  // Between words only: "Unavaila / ble" reads as two broken words.
  option.setWrapMode(QTextOption::WordWrap);
  return option;
}

// How many lines a normal pill's text takes at `width` (in the text's own scale).
int pillTextLines(const QString& text, qreal width) {
  QTextLayout layout(text, pillFont());
  layout.setTextOption(pillWrapOption());
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return qMax(1, lines);
}

}  // namespace

qreal nodePillTextScale(const QString& text, qreal width) {
  // Laid out at no width, each line holds one piece the wrap cannot break:
  // the widest is the narrowest the text wraps to, measured in its context
  // (joined and shaped as it is drawn).
  QTextLayout layout(text, pillFont());
  layout.setTextOption(pillWrapOption());
  layout.beginLayout();
  qreal widest = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(1);
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  // A hair of slack: the layout rounds advances to 1/64 px.
  return widest > width && width > 0 ? width / (widest + 1) : 1.0;
}

QSize nodePillSize(const QString& text, bool compact, int maxWidth) {
  const QFontMetrics metrics(pillFont());
  const int side = compact ? NodePillMetrics::compactSide : NodePillMetrics::side;
  const QSize natural(metrics.horizontalAdvance(text) + 2 * side + 2,
                      metrics.height() + 2 * NodePillMetrics::vertical + 2);
  if (maxWidth < 0 || natural.width() <= maxWidth) return natural;
  if (compact) return {maxWidth, natural.height()};
  const qreal room = qMax(1, maxWidth - 2 * side - 2);
  const qreal scale = nodePillTextScale(text, room);
  const int lines = pillTextLines(text, room / scale);
  return {maxWidth, natural.height() + int(std::ceil(metrics.lineSpacing() * (lines - 1) * scale))};
}

void paintNodePill(QPainter& painter, QPoint topLeft, int maxWidth, const QString& text, const QColor& color,
                   bool strong, bool compact) {
  const QSize size = nodePillSize(text, compact, qMax(0, maxWidth));
  const int width = size.width();
  if (width <= 0) return;
  const QRectF box(QPointF(topLeft) + QPointF(0.5, 0.5), QSizeF(width - 1, size.height() - 1));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = color;
  fill.setAlphaF(strong ? 0.20f : 0.12f);
  QColor border = color;
  border.setAlphaF(0.30f);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, NodePillMetrics::radius, NodePillMetrics::radius);
  const int side = compact ? NodePillMetrics::compactSide : NodePillMetrics::side;
  const QRectF textBox = box.adjusted(side, NodePillMetrics::vertical, -side, -NodePillMetrics::vertical);
  painter.setPen(color);
  QFont font = pillFont();
  const QFontMetrics metrics(font);
  const int textWidth = metrics.horizontalAdvance(text);
  if (compact && textWidth > textBox.width() && textBox.width() > 0) {
    // Shrunk to fit on one line, as a scaled copy of the whole text.
    const qreal scale = textBox.width() / textWidth;
    painter.translate(textBox.center());
    painter.scale(scale, scale);
    painter.setFont(font);
    painter.drawText(
        QRectF(-textWidth / 2.0, -textBox.height() / scale / 2, textWidth, textBox.height() / scale),
        Qt::AlignCenter | Qt::TextSingleLine, text);
  } else if (compact || textWidth <= textBox.width()) {
    painter.setFont(font);
    painter.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, text);
  } else {
    // A normal pill wraps between words, growing downwards, rather than
    // cutting its text; a single word wider than the pill is shrunk to fit.
    const qreal scale = nodePillTextScale(text, textBox.width());
    painter.translate(textBox.topLeft());
    painter.scale(scale, scale);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, textBox.width() / scale, textBox.height() / scale), text, pillWrapOption());
  }
  painter.restore();
}

void paintSignalBars(QPainter& painter, QPointF bottomLeft, int level) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < 4; ++i) {
    const qreal height = i * 2 + 4;
    const QRectF bar(bottomLeft.x() + i * 5, bottomLeft.y() - height, 3, height);
    painter.setBrush(i < level ? QColor(0x60A5FA) : QColor(255, 255, 255, 0x14));
    painter.drawRoundedRect(bar, 1, 1);
  }
  painter.restore();
}

void paintNodeIPRiskDot(QPainter& painter, QPointF centre, std::optional<NodeIPRisk> risk) {
  const QColor main = nodeIPRiskMainColor(risk);
  const QColor edge = nodeIPRiskEdgeColor(risk);
  constexpr qreal radius = 5;
  constexpr qreal spread = 1;
  constexpr qreal blur = 9;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // The glow: the main colour spread by 1 and blurred over 9 px, by hand, so
  // no graphics effect has to render the whole cell off screen.
  QColor glow = main;
  glow.setAlphaF(risk ? 0.70f : 0.35f);
  const qreal outer = radius + spread + blur / 2;
  QRadialGradient halo(centre, outer);
  halo.setColorAt(0, glow);
  halo.setColorAt((radius + spread - blur / 2) / outer, glow);
  QColor clear = glow;
  clear.setAlpha(0);
  halo.setColorAt(1, clear);
  painter.setBrush(halo);
  painter.drawEllipse(centre, outer, outer);
  // The dot: the main colour 20 % towards white in the middle, the main
  // colour at 55 % of the radius, the edge colour at the rim.
  QRadialGradient dot(centre, radius);
  const QColor light(main.red() + (255 - main.red()) / 5, main.green() + (255 - main.green()) / 5,
                     main.blue() + (255 - main.blue()) / 5);
  dot.setColorAt(0, light);
  dot.setColorAt(0.55, main);
  dot.setColorAt(1, edge);
  painter.setBrush(dot);
  painter.setPen(QPen(edge, 1));
  painter.drawEllipse(centre, radius - 0.5, radius - 0.5);
  painter.restore();
}

void paintCountryFlag(QPainter& painter, const QRect& box, const QString& countryCode) {
  const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const QPixmap flag = countryFlagPixmap(countryCode, box.width(), dpr);
  if (!flag.isNull()) {
    painter.drawPixmap(box.topLeft(), flag);
    return;
  }
  // The placeholder: a globe of the icon font in grey, `size` across.
  painter.save();
  painter.setPen(QColor::fromRgba(kFlagFallback));
  painter.setFont(AppTheme::iconFont(qMax(1, box.width() * 3 / 4)));
  const QRect square(box.left(), box.center().y() - box.width() / 2, box.width(), box.width());
  painter.drawText(square, Qt::AlignCenter, AppTheme::icon(0xE80B));  // public
  painter.restore();
}

NodePill::NodePill(const QString& text, const QColor& color, bool strong, bool compact, QWidget* parent)
    : QWidget(parent), m_text(text), m_color(color), m_strong(strong), m_compact(compact) {
  setAccessibleName(text);
  // A normal pill grows downwards as its text wraps (a fixed height would
  // hold it at one line).
  QSizePolicy policy(compact ? QSizePolicy::Preferred : QSizePolicy::Maximum,
                     compact ? QSizePolicy::Fixed : QSizePolicy::Minimum);
  policy.setHeightForWidth(!compact);
  setSizePolicy(policy);
}

void NodePill::setPill(const QString& text, const QColor& color, bool strong) {
  m_text = text;
  m_color = color;
  m_strong = strong;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QSize NodePill::sizeHint() const { return nodePillSize(m_text, m_compact); }

QSize NodePill::minimumSizeHint() const {
  const QSize natural = sizeHint();
  if (m_compact) return QSize(qMin(natural.width(), 24), natural.height());
  // A normal pill narrows down to its longest word, wrapping the rest.
  const QFontMetrics metrics(pillFont());
  int word = 0;
  for (const QString& part : m_text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    word = qMax(word, metrics.horizontalAdvance(part));
  return {qMin(natural.width(), word + 2 * NodePillMetrics::side + 3), natural.height()};
}

int NodePill::heightForWidth(int width) const { return nodePillSize(m_text, m_compact, width).height(); }

void NodePill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int pillHeight = nodePillSize(m_text, m_compact, width()).height();
  paintNodePill(painter, QPoint(0, (height() - pillHeight) / 2), width(), m_text, m_color, m_strong,
                m_compact);
}

ProtocolBadge::ProtocolBadge(NodeProtocol protocol, QWidget* parent)
    : NodePill(label(protocol), protocolBadgeColor(protocol), false, true, parent) {
  setObjectName(QStringLiteral("protocol-badge"));
}

StatusBadge::StatusBadge(NodeStatus status, bool connected, QWidget* parent)
    : NodePill(QString(), QColor(), false, false, parent), m_status(status), m_connected(connected) {
  setObjectName(QStringLiteral("status-badge"));
  retranslate();
}

void StatusBadge::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void StatusBadge::retranslate() {
  const StatusBadgeLook look = statusBadgeLook(this, m_status, m_connected);
  setPill(look.text, look.color, look.strong);
}

SignalBars::SignalBars(int level, QWidget* parent) : QWidget(parent), m_level(level) {
  setObjectName(QStringLiteral("signal-bars"));
  setAccessibleName(QString::number(qBound(0, level, 4)));
  setFixedSize(18, 10);
}

void SignalBars::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSignalBars(painter, QPointF(0, height()), m_level);
}

CountryFlag::CountryFlag(const QString& countryCode, int size, QWidget* parent)
    : QWidget(parent), m_code(countryCode), m_size(qMax(1, size)) {
  setObjectName(QStringLiteral("countryFlag"));
  setAccessibleName(countryCode.trimmed().toUpper());
  m_image = countryFlagPixmap(countryCode, m_size, devicePixelRatioF());
  setFixedSize(sizeHint());
}

QSize CountryFlag::sizeHint() const {
  return m_image.isNull() ? QSize(m_size, m_size) : QSize(m_size, qRound(m_size * 0.75));
}

void CountryFlag::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!m_image.isNull()) {
    painter.drawPixmap(0, 0, m_image);
    return;
  }
  paintCountryFlag(painter, QRect(0, (height() - qRound(m_size * 0.75)) / 2, m_size, qRound(m_size * 0.75)),
                   QString());
}

NodeIPRiskIndicator::NodeIPRiskIndicator(std::optional<int> score, QWidget* parent)
    : QWidget(parent), m_risk(nodeIPRiskForScore(score)) {
  setFixedSize(20, 22);
  retranslate();
}

void NodeIPRiskIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintNodeIPRiskDot(painter, QRectF(rect()).center(), m_risk);
}

void NodeIPRiskIndicator::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void NodeIPRiskIndicator::retranslate() {
  const QString label = nodeIPRiskLabel(this, m_risk);
  setToolTip(label);
  setAccessibleName(label);
}

NodeIPRiskLegendHelp::NodeIPRiskLegendHelp(QWidget* parent) : QWidget(parent), m_timer(new QTimer(this)) {
  setObjectName(QStringLiteral("node-risk-help-icon"));
  setFixedSize(18, 18);
  setCursor(Qt::WhatsThisCursor);
  setAttribute(Qt::WA_Hover);
  m_timer->setSingleShot(true);
  m_timer->setInterval(kDelayMs);
  connect(m_timer, &QTimer::timeout, this, &NodeIPRiskLegendHelp::showLegend);
  setAccessibleName(nodeText(this, "Explain risk levels", "查看风险等级说明"));
}

NodeIPRiskLegendHelp::~NodeIPRiskLegendHelp() { delete m_legend; }

QString NodeIPRiskLegendHelp::legendHtml(const QObject* context) {
  const QString language = DesktopLocaleScope::of(context);
  QString html;
  for (int i = 0; i <= int(NodeIPRisk::extreme); ++i) {
    const auto risk = NodeIPRisk(i);
    const RiskRow& row = riskRow(risk);
    const QString label =
        AppI18n::pick(QString::fromUtf8(row.english), language, QString::fromUtf8(row.chinese));
    const QString effect =
        AppI18n::pick(QString::fromUtf8(row.effectEnglish), language, QString::fromUtf8(row.effectChinese));
    html += QStringLiteral("<span style=\"color:%1\">\u25CF&nbsp;&nbsp;</span>%2&nbsp;&nbsp;%3 \u2014 %4<br>")
                .arg(QColor::fromRgba(row.main).name(), QString::fromUtf8(row.range), label.toHtmlEscaped(),
                     effect.toHtmlEscaped());
  }
  const QString note = AppI18n::pick(
      QStringLiteral("Scores are indicative; each service decides its own checks and restrictions."),
      language, QString::fromUtf8("评分仅供参考；实际验证或限制由目标服务决定。"));
  html += QStringLiteral("<span style=\"color:#8A94A8\">%1</span>").arg(note.toHtmlEscaped());
  return html;
}

void NodeIPRiskLegendHelp::showLegend() {
  if (m_legend) {
    m_legend->show();
    return;
  }
  auto* panel = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
  panel->setObjectName(QStringLiteral("node-risk-help-tooltip"));
  panel->setLayoutDirection(layoutDirection());
  panel->setTextFormat(Qt::RichText);
  panel->setWordWrap(true);
  panel->setText(legendHtml(this));
  panel->setFont(AppTheme::shared().font(12));
  panel->setMaximumWidth(420);
  panel->setStyleSheet(
      QStringLiteral("QLabel { background: #0A1020; color: %1; border: 1px solid %2; "
                     "border-radius: 8px; padding: 10px 12px; }")
          .arg(cssColor(AppTheme::shared().colors.primaryText), cssColor(AppTheme::shared().colors.divider)));
  panel->setFixedWidth(420);
  panel->adjustSize();
  panel->move(mapToGlobal(QPoint(0, height() + 4)));
  panel->show();
  m_legend = panel;
}

void NodeIPRiskLegendHelp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF circle(1, 1, 16, 16);
  painter.setPen(QPen(QColor(0x3B, 0x82, 0xF6, 0x66), 1));
  painter.setBrush(QColor(0x3B, 0x82, 0xF6, 0x26));
  painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setPen(QColor(0x60A5FA));
  painter.setFont(AppTheme::shared().font(11, QFont::Bold));
  painter.drawText(circle, Qt::AlignCenter, QStringLiteral("?"));
}

void NodeIPRiskLegendHelp::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  m_timer->start();
}

void NodeIPRiskLegendHelp::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  m_timer->stop();
  if (m_legend) m_legend->hide();
}

void NodeIPRiskLegendHelp::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    setAccessibleName(nodeText(this, "Explain risk levels", "查看风险等级说明"));
    delete m_legend;
  }
}

std::pair<QString, QColor> NodeGroupLatencies::metric(const QObject* context, int value, bool ping) {
  if (value < 0) return {nodeText(context, "Untested", "未检测"), QColor(0x5A6478)};
  if (value == 0) {
    return {ping ? nodeText(context, "No reply", "无响应") : nodeText(context, "Failed", "失败"),
            QColor(0xEF4444)};
  }
  const QString text = QString::number(value) + QStringLiteral("ms");
  if (value < 150) return {text, QColor(0x22C55E)};
  if (value < 300) return {text, QColor(0xF59E0B)};
  return {text, QColor(0xEF4444)};
}

NodeGroupLatencies::NodeGroupLatencies(const Node& node, QWidget* parent)
    : QWidget(parent), m_ping(node.pingLatencyMs), m_connection(node.latencyMs) {
  m_pingLabel = new QLabel(this);
  m_connectionLabel = new QLabel(this);
  for (QLabel* label : {m_pingLabel, m_connectionLabel}) {
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppTheme::shared().font(11, QFont::Medium));
  }
  m_pingLabel->setObjectName(QStringLiteral("node-group-latency-ping"));
  m_connectionLabel->setObjectName(QStringLiteral("node-group-latency-proxy"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  retranslate();
}

QString NodeGroupLatencies::spokenText() const {
  return m_pingLabel->text() + QStringLiteral(", ") + m_connectionLabel->text();
}

bool NodeGroupLatencies::fitsOneLine(int width) const {
  return m_pingLabel->sizeHint().width() + kGap + m_connectionLabel->sizeHint().width() <= width;
}

QSize NodeGroupLatencies::sizeHint() const {
  const QSize ping = m_pingLabel->sizeHint();
  const QSize proxy = m_connectionLabel->sizeHint();
  return {ping.width() + kGap + proxy.width(), qMax(ping.height(), proxy.height())};
}

QSize NodeGroupLatencies::minimumSizeHint() const {
  const QSize ping = m_pingLabel->sizeHint();
  const QSize proxy = m_connectionLabel->sizeHint();
  return {qMax(ping.width(), proxy.width()), ping.height() + kLineGap + proxy.height()};
}

int NodeGroupLatencies::heightForWidth(int width) const {
  return fitsOneLine(width) ? sizeHint().height() : minimumSizeHint().height();
}

void NodeGroupLatencies::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

// The metrics flow in reading order: from the left, or from the right in a
// right-to-left language; the second starts a line of its own when both do
// not fit side by side.
void NodeGroupLatencies::place() {
  const QSize ping = m_pingLabel->sizeHint();
  const QSize proxy = m_connectionLabel->sizeHint();
  QRect first(QPoint(0, 0), ping);
  QRect second = fitsOneLine(width()) ? QRect(QPoint(ping.width() + kGap, 0), proxy)
                                      : QRect(QPoint(0, ping.height() + kLineGap), proxy);
  if (layoutDirection() == Qt::RightToLeft) {
    first.moveRight(width() - 1 - first.left());
    second.moveRight(width() - 1 - second.left());
  }
  m_pingLabel->setGeometry(first);
  m_connectionLabel->setGeometry(second);
}

void NodeGroupLatencies::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
  if (event->type() == QEvent::LayoutDirectionChange) place();
}

void NodeGroupLatencies::setLatencies(int ping, int connection) {
  if (ping == m_ping && connection == m_connection) return;
  m_ping = ping;
  m_connection = connection;
  retranslate();
}

void NodeGroupLatencies::retranslate() {
  const auto [pingText, pingColor] = metric(this, m_ping, true);
  const auto [proxyText, proxyColor] = metric(this, m_connection, false);
  m_pingLabel->setText(QStringLiteral("PING ") + pingText);
  m_pingLabel->setStyleSheet(QStringLiteral("color: %1;").arg(pingColor.name()));
  m_connectionLabel->setText(nodeText(this, "Proxy latency", "真延迟") + QLatin1Char(' ') + proxyText);
  m_connectionLabel->setStyleSheet(QStringLiteral("color: %1;").arg(proxyColor.name()));
  updateGeometry();
  place();
}

}  // namespace zelk
