#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_server.h"

namespace zelk {

class DeploymentService;
class ModalDialogHost;

// What the server dialog takes from the program: the file chooser (the
// platform's open-file dialog in the application; an empty path when the user
// cancels) and the Reality SNI offered to a new server.
struct DeploymentServerDialogEnvironment {
  std::function<SharedResult<QString>(QWidget* parent)> chooseFile;
  QString defaultSni;
};

// The largest private key and certificate chain files the dialog reads.
inline constexpr qint64 kDeploymentKeyFileLimit = 65536;
inline constexpr qint64 kDeploymentCertificateFileLimit = 262144;

// The text of a small local file: none when it is larger than `limit` bytes,
// unreadable, or not UTF-8 text (binary files and UTF-16 are refused).
std::optional<QString> readDeploymentTextFile(const QString& path, qint64 limit);

// Opens the dialog that adds a server (none given) or edits one, in the window
// of `context`. It saves through the service and closes only when the save
// succeeded; every failure stays in its error line with the inputs kept.
ModalDialogHost* showDeploymentServerDialog(QWidget* context, DeploymentService& service,
                                            std::optional<DeploymentServer> server,
                                            DeploymentServerDialogEnvironment environment);

}  // namespace zelk
