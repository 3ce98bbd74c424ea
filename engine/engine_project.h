#pragma once

#include <string>
#include <vector>

#include <QDir>
#include <QString>

namespace zelk::engine {

// What the engine needs to start the application: where the data folder is and
// the program's arguments (everything after the program name, UTF-8, in order).
struct EngineProject {
  QString dataFolder;
  std::vector<std::string> arguments;

  QString assetFolder() const { return dataFolder + QStringLiteral("/app_assets"); }
  QString appLibraryPath() const { return dataFolder + QStringLiteral("/app.so"); }

  // The `data` folder next to the running executable.
  static EngineProject besideExecutable(const QString& executableFolder, std::vector<std::string> arguments) {
    return {QDir(executableFolder).filePath(QStringLiteral("data")), std::move(arguments)};
  }
};

}  // namespace zelk::engine
