#include "features/settings/views/settings_page_context.h"

#include <QWidget>

#include "ui/widgets/notice_host.h"

namespace zelk {

void showSettingsNotice(const QObject* view, const QString& text) {
  if (view == nullptr) return;
  NoticeHost::showNotice(view, text);
  // Above a dialog that was opened since.
  if (NoticeHost* host = NoticeHost::of(view)) host->keepOnTop();
}

}  // namespace zelk
