#pragma once

#include <map>
#include <optional>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "features/deployment/models/deployment_server.h"

class QVBoxLayout;

namespace zelk {

class DeploymentScreen;
class DeploymentLinkRow;

// The generated links of an expanded server card: a header row and one row
// per link with its actions (sharing switch, QR code, copy, add to nodes,
// rename, delete). A row lives as long as its link: an update changes its
// texts in place, and a link added, removed or moved builds only the new rows.
// Rows are built a slice per turn of the event loop, top first, so that
// expanding a card of a hundred links does not freeze the window.
class DeploymentLinkTable : public QWidget {
 public:
  DeploymentLinkTable(DeploymentScreen& page, QWidget* parent);
  ~DeploymentLinkTable() override;
  void update(const DeploymentServer& server, bool idle);
  // Whether rows of links are still to be built in later turns.
  bool building() const { return m_missing; }
  // Only whether an operation runs changed: the rows' texts stay.
  void setIdle(bool idle);

 private:
  friend class DeploymentLinkRow;
  // Rows whose actions follow a change of the running operation per turn of
  // the event loop, so that a thousand rows out of view do not stall it.
  static constexpr std::size_t kRowsPerSlice = 50;
  // Rows built per turn of the event loop: a window's height of them, each
  // slice well under a frame's stall on a quiet machine.
  static constexpr int kRowsPerBuild = 10;
  // Drops the rows of links that are gone, builds the next slice of missing
  // ones and puts the built rows in the links' order.
  void placeRows(const QString& serverId);
  // The next slice, from the service's current record.
  void buildMore();
  // Whether an operation runs, as the table was last told; a change starts a
  // walk over the rows, a slice per turn, which the rows on screen need not wait for.
  void followIdle(bool idle);
  void walkIdle();
  void showQrCode(const QString& serverId, const QString& linkId);
  void copy(const QString& serverId, const QString& linkId);
  void add(const QString& serverId, const QString& linkId);
  void rename(const QString& serverId, const QString& linkId);
  void deleteLink(const QString& serverId, const QString& linkId);
  void toggleSharing(const QString& serverId, const QString& linkId);
  // The stored server and link; none once either is gone.
  std::optional<std::pair<DeploymentServer, DeploymentLink>> find(const QString& serverId,
                                                                  const QString& linkId) const;

  DeploymentScreen& m_page;
  QString m_serverId;
  // Holds the rows.
  QWidget* m_body;
  QVBoxLayout* m_rows;
  std::map<QString, QPointer<DeploymentLinkRow>> m_rowById;
  QStringList m_order;
  bool m_idle = false;
  std::size_t m_walked = 0;  // rows of m_order the walk has told
  QTimer m_slicer;
  QTimer m_builder;
  bool m_missing = false;  // links without a row yet
};

// The QR code of a share link at error-correction level M in a 300 px square
// with a 16 px quiet margin; blank when the text does not fit in a code.
class DeploymentQrCode : public QWidget {
 public:
  static constexpr int kSize = 300;
  static constexpr int kMargin = 16;
  explicit DeploymentQrCode(const QString& text, QWidget* parent = nullptr);
  int modules() const { return m_width; }
  bool dark(int x, int y) const { return m_dark[std::size_t(y * m_width + x)] != 0; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_width = 0;
  std::vector<unsigned char> m_dark;
};

}  // namespace zelk
