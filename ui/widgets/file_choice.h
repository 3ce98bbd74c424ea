#pragma once

#include <QDir>
#include <QString>

#include <optional>

#include "core/base/shared_result.h"

class QWidget;

namespace zelk {

// What the platform's file dialog asks the user for.
struct FileChoice {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  // The file name (or path) offered when saving; the folder shown first.
  QString suggested;
  // One file type group, "Label (*.json *.txt)"; none lists every file.
  QString filter;
  // Which entries the dialog lists, when not the platform's default.
  std::optional<QDir::Filters> entries;
};

// Shows the platform's file dialog over `parent`, modal to its window, and
// answers the path chosen, or none once it was cancelled, closed or went
// with its parent. It runs without a loop of its own: the program's loop
// goes on meanwhile, so a quit (the tray's, the session's end, an update)
// never returns into the frames of a dialog whose window has gone.
SharedResult<std::optional<QString>> chooseFile(QWidget* parent, const FileChoice& choice);

}  // namespace zelk
