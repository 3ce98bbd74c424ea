#pragma once

#include <optional>

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "features/nodes/models/node.h"

class QLabel;
class QPainter;
class QTimer;

namespace zelk {

// The risk scale of a node's exit IP, best first.
enum class NodeIPRisk { pristine, clean, neutral, mild, elevated, extreme };

// The level of a score from 0 to 100; none (unknown) for anything else.
std::optional<NodeIPRisk> nodeIPRiskForScore(std::optional<int> score);
QColor nodeIPRiskMainColor(std::optional<NodeIPRisk> risk);
QColor nodeIPRiskEdgeColor(std::optional<NodeIPRisk> risk);
// The level's label in the view's language; "Risk unknown" for none.
QString nodeIPRiskLabel(const QObject* context, std::optional<NodeIPRisk> risk);
QString nodeIPRiskPossibleEffect(const QObject* context, NodeIPRisk risk);
// "0–9", "10–24", ... with an en dash.
QString nodeIPRiskRange(NodeIPRisk risk);

// "Residential", "IDC", or "Unknown" for iplc and unknown alike.
QString nodeIPTypeLabel(const QObject* context, NodeIpType type);

QColor protocolBadgeColor(NodeProtocol protocol);

struct StatusBadgeLook {
  QString text;
  QColor color;
  bool strong = false;
};
StatusBadgeLook statusBadgeLook(const QObject* context, NodeStatus status, bool connected);

// The signal level of a connection latency: 0 for none or failed, 4 fastest.
int signalLevelForLatency(int latencyMs);

// The lower-case code whose flag image is shown ("uk" reads "gb"); none when
// the code is not exactly two letters a to z. Only such a code ever names a file.
std::optional<QString> flagImageCode(const QString& countryCode);
// The flag image of a code from the asset folder, `width` wide and 0.75 of it
// high with corners of radius 2, for a device pixel ratio; null when there is
// no image for the code. Loaded images are cached (one per code and size).
QPixmap countryFlagPixmap(const QString& countryCode, int width, qreal devicePixelRatio);

// Painting, shared by the widgets below and the nodes table's delegate.
struct NodePillMetrics {
  static constexpr int fontSize = 10;
  static constexpr int vertical = 2;
  static constexpr int side = 6;
  static constexpr int compactSide = 4;
  static constexpr qreal radius = 6;
};
// The size a pill needs for `text`; at most `maxWidth` wide when one is given,
// a normal pill then taking as many lines as its text wraps onto.
QSize nodePillSize(const QString& text, bool compact, int maxWidth = -1);
// The scale a normal pill draws its text at within `width`: 1, or less when one
// word alone is wider (it wraps between words only).
qreal nodePillTextScale(const QString& text, qreal width);
// Paints a pill at `topLeft`, at most `maxWidth` wide; a compact pill shrinks
// its text to fit on one line, a normal one wraps what does not fit.
void paintNodePill(QPainter& painter, QPoint topLeft, int maxWidth, const QString& text, const QColor& color,
                   bool strong, bool compact);
// Four bars standing on `bottomLeft`, 18 x 10 in all.
void paintSignalBars(QPainter& painter, QPointF bottomLeft, int level);
// The dot of the risk indicator centred on `centre`, with its glow.
void paintNodeIPRiskDot(QPainter& painter, QPointF centre, std::optional<NodeIPRisk> risk);
// The flag, or the grey placeholder when there is none, in `box` (size x 0.75 size).
void paintCountryFlag(QPainter& painter, const QRect& box, const QString& countryCode);

// A pill: the text in `color` on a fill of the colour at 12 % (20 % strong)
// with a faint border of it.
class NodePill : public QWidget {
  Q_OBJECT
 public:
  NodePill(const QString& text, const QColor& color, bool strong, bool compact, QWidget* parent = nullptr);
  QString text() const { return m_text; }
  QColor color() const { return m_color; }
  bool isStrong() const { return m_strong; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return !m_compact; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void setPill(const QString& text, const QColor& color, bool strong);

 private:
  QString m_text;
  QColor m_color;
  bool m_strong;
  bool m_compact;
};

class ProtocolBadge : public NodePill {
  Q_OBJECT
 public:
  explicit ProtocolBadge(NodeProtocol protocol, QWidget* parent = nullptr);
};

class StatusBadge : public NodePill {
  Q_OBJECT
 public:
  StatusBadge(NodeStatus status, bool connected, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  NodeStatus m_status;
  bool m_connected;
};

class SignalBars : public QWidget {
  Q_OBJECT
 public:
  explicit SignalBars(int level, QWidget* parent = nullptr);
  int level() const { return m_level; }
  QSize sizeHint() const override { return {18, 10}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_level;
};

class CountryFlag : public QWidget {
  Q_OBJECT
 public:
  CountryFlag(const QString& countryCode, int size, QWidget* parent = nullptr);
  // Whether an image is shown (else the placeholder icon).
  bool showsImage() const { return !m_image.isNull(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_code;
  int m_size;
  QPixmap m_image;
};

class NodeIPRiskIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit NodeIPRiskIndicator(std::optional<int> score, QWidget* parent = nullptr);
  std::optional<NodeIPRisk> risk() const { return m_risk; }
  QSize sizeHint() const override { return {20, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();
  std::optional<NodeIPRisk> m_risk;
};

// The "?" beside the Risk header; hovering shows the legend of the six levels.
class NodeIPRiskLegendHelp : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDelayMs = 350;
  explicit NodeIPRiskLegendHelp(QWidget* parent = nullptr);
  ~NodeIPRiskLegendHelp() override;
  QSize sizeHint() const override { return {18, 18}; }
  // The legend as rich text, in the view's language.
  static QString legendHtml(const QObject* context);
  // Shows the legend at once (the hover does so after the delay).
  void showLegend();
  QWidget* legend() const { return m_legend; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QTimer* m_timer;
  QPointer<QWidget> m_legend;
};

// "PING" and "Proxy latency" of a group member, each in the colour of its
// value: one line, the second metric moving under the first when narrow.
class NodeGroupLatencies : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kGap = 12;
  static constexpr int kLineGap = 2;
  explicit NodeGroupLatencies(const Node& node, QWidget* parent = nullptr);
  // A row kept across updates takes the node's new figures.
  void setLatencies(int ping, int connection);
  // One metric's value text and colour (150 and 300 ms are the limits).
  static std::pair<QString, QColor> metric(const QObject* context, int value, bool ping);
  // Both figures as one line, for a screen reader.
  QString spokenText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void retranslate();
  void place();
  bool fitsOneLine(int width) const;
  int m_ping;
  int m_connection;
  QLabel* m_pingLabel;
  QLabel* m_connectionLabel;
};

}  // namespace zelk
