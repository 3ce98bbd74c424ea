#include "features/deployment/views/sharing_actions.h"

#include <QPointer>
#include <QWidget>

#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/notice_host.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"

namespace zelk {

namespace {

QCoro::Task<> guidedSharingSwitch(QPointer<QWidget> view, QPointer<app::NetworkSharingService> service,
                                  bool enabled) {
  if (!view || !service) co_return;
  if (enabled && !service->hasUsableLocalSharingLink()) {
    const auto tr = sharingTranslator(view.data());
    ConfirmationTexts texts{
        tr("Local network sharing", "本机网络共享"),
        tr("No usable local-network sharing link exists yet. After enabling this switch, connect a "
           "deployed server to this computer in Server deployment and generate a link using this "
           "computer as its exit. Until then, remote devices cannot use this network.",
           "当前没有可用的本机网络共享链接。开启后，还需在“服务器部署”中连接服务器到这台电脑，"
           "并生成使用本机网络出口的链接；完成前远端设备无法通过本机上网。"),
        tr("Continue", "继续")};
    texts.destructive = false;
    SharedResult<bool> asking = showConfirmation(view, texts);
    const bool yes = co_await asking;
    if (!view || !service || !yes) co_return;
  }
  SharedResult<> acting = sharingAction(view, [service, enabled] {
    if (!service) return SharedResult<>::completed();
    return service->setEnabled(enabled);
  });
  co_await acting;
}

QCoro::Task<> guidedNodeSwitch(QPointer<QWidget> view, QPointer<app::NetworkSharingService> service,
                               DeploymentServer server, bool enabled) {
  if (!view || !service) co_return;
  if (enabled && !server.isReady()) {
    const auto tr = sharingTranslator(view.data());
    NoticeHost::showNotice(view, tr("Deploy and verify this server before connecting the local network.",
                                    "请先部署并确认此服务器，再连接本机网络"));
    co_return;
  }
  if (enabled && !service->enabled()) {
    SharedResult<> switching = setSharingEnabledWithGuidance(view, *service, true);
    co_await switching;
    if (!view || !service || !service->enabled()) co_return;
  }
  const QString id = server.id;
  SharedResult<> acting = sharingAction(view, [service, id, enabled] {
    if (!service) return SharedResult<>::completed();
    return service->setNodeEnabled(id, enabled);
  });
  co_await acting;
}

}  // namespace

QString sharingStateLabel(const QObject* context, app::SharingChannelState state) {
  const auto tr = sharingTranslator(context);
  switch (state) {
    case app::SharingChannelState::off:
      return tr("Tunnel off", "通道已关闭");
    case app::SharingChannelState::connecting:
      return tr("Connecting", "通道连接中");
    case app::SharingChannelState::online:
      return tr("Tunnel online", "通道在线");
    case app::SharingChannelState::offline:
      break;
  }
  return tr("Offline · Retrying", "通道离线 · 自动重试");
}

QString sharingErrorText(const QObject* context, const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const deployment::DeploymentStateError& e) {
    return e.message();
  } catch (const FormatError& e) {
    return e.message();
  } catch (...) {
  }
  const auto tr = sharingTranslator(context);
  return tr("Network sharing failed. Please retry.", "网络共享操作失败，请重试");
}

SharedResult<> sharingAction(QWidget* view, std::function<SharedResult<>()> action) {
  SharedResult<> acting;
  try {
    acting = action();
  } catch (...) {
    acting = SharedResult<>::failed(std::current_exception());
  }
  SharedResult<> done;
  acting.onDone([self = QPointer<QWidget>(view), acting, done]() mutable {
    if (acting.isFailed() && self) NoticeHost::showNotice(self, sharingErrorText(self, acting.error()));
    done.complete();
  });
  return done;
}

SharedResult<> setSharingEnabledWithGuidance(QWidget* view, app::NetworkSharingService& service,
                                             bool enabled) {
  return SharedResult<>::run(guidedSharingSwitch(view, &service, enabled));
}

SharedResult<> setNodeSharingWithGuidance(QWidget* view, app::NetworkSharingService& service,
                                          const DeploymentServer& server, bool enabled) {
  return SharedResult<>::run(guidedNodeSwitch(view, &service, server, enabled));
}

}  // namespace zelk
