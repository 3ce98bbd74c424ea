#pragma once

#include <QString>

namespace zelk {

// The program's asset folder (app_assets beside app.so), set once by the entry point.
void setAppAssetFolder(const QString& folder);
// A file of the asset folder by its relative path; empty while no folder is set.
QString appAssetPath(const QString& relative);

}  // namespace zelk
