#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

#include "features/settings/views/settings_page_context.h"

namespace zelk {

class SettingRow;
class SettingSection;

// The "About" group: name and version, and the maker's links.
class AboutTab : public QWidget {
  Q_OBJECT
 public:
  explicit AboutTab(SettingsPageContext context, QWidget* parent = nullptr);

  void rebuild();

  // The address each row opens, rows 2 to 7 in order (an empty address when
  // the link is not configured); taken when the tab is (re)built.
  QList<QUrl> links() const { return m_links; }
  QList<SettingRow*> rows() const { return m_rows; }

  // The addresses of `links` for a page in `language`; empty for a link that
  // is not configured or not a plain https (or mail) address.
  static QList<QUrl> linkAddresses(const AboutLinks& links, const QString& language);

 private:
  void openLink(int index);

  SettingsPageContext m_context;
  SettingSection* m_section;
  QList<SettingRow*> m_rows;
  QList<QUrl> m_links;
};

}  // namespace zelk
