#include "core/storage/app_folders.h"

namespace zelk::AppFolders {

// The roaming application-data folder.
QString platformDataRoot() { return qEnvironmentVariable("APPDATA"); }

}  // namespace zelk::AppFolders
