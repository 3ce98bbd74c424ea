#include "features/promotion/screens/promotion_screen.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/promotion/services/promotion_repository.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/notice_host.h"

namespace zelk {

namespace {

constexpr char32_t kPromotionIcon = 0xE54E;  // the sidebar's promotions entry
constexpr char32_t kOpenIcon = 0xE89E;       // open_in_new

QString pageText(const QObject* view, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(view, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// A card that opens its promotion when clicked anywhere.
class PromotionCard final : public QFrame {
 public:
  PromotionCard(std::function<void()> onClick, QWidget* parent)
      : QFrame(parent), m_onClick(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_onClick();
    QFrame::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> m_onClick;
};

void showFloatingNotice(QWidget* page, const QString& text) { NoticeHost::showNotice(page, text); }

}  // namespace

PromotionScreen::PromotionScreen(PromotionRepository& repository, LinkOpener opener, NoticeSink notice,
                                 QWidget* parent)
    : QWidget(parent), m_repository(repository), m_opener(std::move(opener)), m_notice(std::move(notice)) {
  if (!m_opener) m_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  if (!m_notice) m_notice = showFloatingNotice;
  setObjectName(QStringLiteral("promotionScreen"));
  const AppTheme& theme = AppTheme::shared();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  m_toolbar = new DesktopToolbar(pageText(this, "Promotions", "推广"), std::nullopt, {}, this);
  layout->addWidget(m_toolbar);
  m_body = new QStackedWidget(this);
  m_body->setObjectName(QStringLiteral("promotionBody"));
  layout->addWidget(m_body, 1);

  m_progress = new QWidget(m_body);
  auto* progressLayout = new QVBoxLayout(m_progress);
  auto* bar = new QProgressBar(m_progress);
  bar->setObjectName(QStringLiteral("promotionProgress"));
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(160, 4);
  progressLayout->addWidget(bar, 0, Qt::AlignCenter);
  m_body->addWidget(m_progress);

  auto* reloadPage = new QWidget(m_body);
  auto* reloadLayout = new QVBoxLayout(reloadPage);
  m_reload = new QPushButton(reloadPage);
  m_reload->setObjectName(QStringLiteral("promotionReload"));
  m_reload->setFlat(true);
  m_reload->setCursor(Qt::PointingHandCursor);
  m_reload->setProperty("buttonKind", QStringLiteral("text"));
  connect(m_reload, &QPushButton::clicked, this, [this] { retry(); });
  reloadLayout->addWidget(m_reload, 0, Qt::AlignCenter);
  m_body->addWidget(reloadPage);

  m_empty = new QLabel(m_body);
  m_empty->setObjectName(QStringLiteral("promotionEmpty"));
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setStyleSheet(
      QStringLiteral("color:%1; font-size:13px;").arg(cssColor(theme.colors.secondaryText)));
  m_body->addWidget(m_empty);

  // Without the maker's service the shipped list is all there is: an empty one
  // says why, and no reload is offered, since none could bring anything.
  m_unconfigured = new QLabel(m_body);
  m_unconfigured->setObjectName(QStringLiteral("promotionUnconfigured"));
  m_unconfigured->setAlignment(Qt::AlignCenter);
  m_unconfigured->setWordWrap(true);
  m_unconfigured->setStyleSheet(m_empty->styleSheet());
  m_body->addWidget(m_unconfigured);

  auto* scroll = new QScrollArea(m_body);
  scroll->setObjectName(QStringLiteral("promotionList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  m_listPage = new QWidget(scroll);
  m_cards = new QVBoxLayout(m_listPage);
  m_cards->setContentsMargins(24, 16, 24, 24);
  m_cards->setSpacing(12);
  scroll->setWidget(m_listPage);
  m_body->addWidget(scroll);

  DesktopLocaleScope::onLanguageChange(this, [this] { syncLanguage(); });
  syncLanguage();
}

void PromotionScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  syncLanguage();  // the scope is known once the page sits in its window
}

void PromotionScreen::syncLanguage() {
  const QString language = AppI18n::normalize(DesktopLocaleScope::of(this));
  if (language == m_language) return;
  m_language = language;
  m_toolbar->setTitle(pageText(this, "Promotions", "推广"));
  m_list = m_repository.readCached(language);
  m_error.reset();
  render();
  refresh();
}

void PromotionScreen::refresh() {
  const quint64 generation = ++m_generation;
  SharedResult<QList<Promotion>> result = m_repository.refresh(m_language);
  QPointer<PromotionScreen> self(this);
  result.onDone([self, generation, result] {
    // A newer refresh (a language change or a retry) owns the page now.
    if (!self || self->m_generation != generation) return;
    if (result.isFailed()) {
      try {
        result.get();
      } catch (const std::exception& e) {
        self->m_error = QString::fromUtf8(e.what());
      } catch (...) {
        self->m_error = QStringLiteral("error");
      }
    } else {
      self->m_list = result.get();
      self->m_error.reset();
    }
    self->render();
  });
}

void PromotionScreen::retry() {
  m_error.reset();
  render();
  refresh();
}

void PromotionScreen::render() {
  m_reload->setText(AppTheme::icon(MaterialIcon::refresh) + QStringLiteral("  ") +
                    pageText(this, "Reload", "重新加载"));
  m_reload->setFont(AppTheme::shared().font(13));
  m_empty->setText(pageText(this, "No promotions yet", "暂无推广内容"));
  m_unconfigured->setText(pageText(this,
                                   "No promotion service is configured, so there are no promotions to show.",
                                   "未配置推广服务，暂无可显示的推广内容。"));
  m_unconfigured->setAccessibleName(m_unconfigured->text());
  if ((!m_list || m_list->isEmpty()) && !m_repository.serviceConfigured()) {
    m_body->setCurrentWidget(m_unconfigured);
    return;
  }
  if (!m_list) {
    m_body->setCurrentIndex(m_error ? 1 : 0);
    return;
  }
  if (m_list->isEmpty()) {
    m_body->setCurrentIndex(2);
    return;
  }
  while (QLayoutItem* item = m_cards->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  for (const Promotion& promotion : *m_list) m_cards->addWidget(makeCard(promotion));
  m_cards->addStretch(1);
  m_body->setCurrentIndex(4);
}

QWidget* PromotionScreen::makeCard(const Promotion& promotion) {
  const AppTheme& theme = AppTheme::shared();
  auto* card = new PromotionCard([this, promotion] { openPromotion(promotion); }, m_listPage);
  card->setObjectName(QStringLiteral("promotionCard"));
  card->setStyleSheet(
      QStringLiteral("#promotionCard { background:%1; border:1px solid %2; border-radius:10px; }")
          .arg(cssColor(theme.colors.raisedFill), cssColor(theme.colors.divider)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);

  auto* icon = new QLabel(AppTheme::icon(kPromotionIcon), card);
  icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(
      QStringLiteral("color:%1; background:transparent;").arg(cssColor(theme.colors.accentText)));
  row->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* title = new QLabel(promotion.name, card);
  title->setObjectName(QStringLiteral("promotionTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setFont(theme.font(13, QFont::DemiBold));
  title->setStyleSheet(
      QStringLiteral("color:%1; background:transparent;").arg(cssColor(theme.colors.primaryText)));
  texts->addWidget(title);
  if (!promotion.description.isEmpty()) {
    auto* description = new QLabel(card);
    description->setObjectName(QStringLiteral("promotionDescription"));
    description->setTextFormat(Qt::RichText);
    description->setText(
        QStringLiteral("<div style=\"line-height: 160%;\">") +
        promotion.description.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
        QStringLiteral("</div>"));
    description->setWordWrap(true);
    description->setFont(theme.font(12));
    description->setStyleSheet(
        QStringLiteral("color:%1; background:transparent;").arg(cssColor(theme.colors.secondaryText)));
    texts->addWidget(description);
  }
  row->addLayout(texts, 1);

  auto* open = new QLabel(AppTheme::icon(kOpenIcon), card);
  open->setFont(AppTheme::iconFont(16));
  open->setStyleSheet(
      QStringLiteral("color:%1; background:transparent;").arg(cssColor(theme.colors.secondaryText)));
  row->addWidget(open, 0, Qt::AlignTop);
  return card;
}

void PromotionScreen::openPromotion(const Promotion& promotion) {
  const QUrl url(promotion.url, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // Links come from the network: only web pages go to the system, never a
  // file, a script or another program's scheme.
  const bool web = url.isValid() && !url.host().isEmpty() &&
                   (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
  if (web && m_opener(url)) return;
  m_notice(this, pageText(this, "Unable to open link", "无法打开链接"));
}

}  // namespace zelk
