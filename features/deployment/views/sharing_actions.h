#pragma once

#include <exception>
#include <functional>

#include <QString>

#include "ui/services/neighbour_services.h"
#include "core/base/shared_result.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/deployment/models/deployment_server.h"

class QObject;
class QWidget;

namespace zelk {

// The English/Chinese pair in the language of the view `context` sits in.
inline auto sharingTranslator(const QObject* context) {
  return [context](const char* english, const char* chinese) {
    return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
  };
}

// The user's words for a tunnel state, in the language of `context`.
QString sharingStateLabel(const QObject* context, app::SharingChannelState state);

// The text shown for a failed sharing operation: the message of our state and
// format errors, a generic retry text for anything else.
QString sharingErrorText(const QObject* context, const std::exception_ptr& error);

// Runs `action` and waits for it. A failure is shown once as a transient
// notice while `view` is still there and goes no further: the result always
// completes without error.
SharedResult<> sharingAction(QWidget* view, std::function<SharedResult<>()> action);

// Switches sharing on or off. Switching on while no link leaves through this
// computer first explains what else is needed and goes on only on "Continue".
SharedResult<> setSharingEnabledWithGuidance(QWidget* view, app::NetworkSharingService& service,
                                             bool enabled);

// Switches sharing through one server. A server that is not deployed and
// verified is refused with a notice; with sharing off, sharing is offered
// first and the server follows only when sharing is then on.
SharedResult<> setNodeSharingWithGuidance(QWidget* view, app::NetworkSharingService& service,
                                          const DeploymentServer& server, bool enabled);

}  // namespace zelk
