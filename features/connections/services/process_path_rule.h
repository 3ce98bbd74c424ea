#pragma once

#include <QString>

namespace zelk::ProcessPathRule {

// How this system names a program's file, written once for the service and
// the table (each system's file: posix/posix_process_path_rule.cpp,
// windows_process_path_rule.cpp).

// The key two spellings of one program's path share: Windows paths compare
// without case and separator kind; Linux paths are exact.
QString key(const QString& path);

// Whether the icon of this (trimmed) path can be asked of the scanner: a
// program file on Windows, an absolute path on Linux.
bool wantsIcon(const QString& trimmedPath);

// The path the core reports for the program at `path` when it may differ from
// it (on Linux with its links resolved), else empty.
QString reportedPath(const QString& path);

}  // namespace zelk::ProcessPathRule
