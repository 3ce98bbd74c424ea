#pragma once

#include <functional>

class QObject;

namespace zelk {

// What must happen before the program ends, however it ends: the log's last
// lines written, a system proxy that is still ours given back. Where the
// toolkit runs the event loop (Linux) these run as that loop returns; where
// the host runs it (Windows, the toolkit only rides the host's loop and never
// sees it end) the application runs them when the host lets it go.
class ProgramEnd {
 public:
  // `action` runs once at the end, while `context` still exists; actions run
  // in the order they were added.
  static void atEnd(QObject* context, std::function<void()> action);
  // As atEnd, but after every atEnd action, however late that was added: the
  // log's flush goes here, so that what the others write reaches the disk.
  static void atLast(QObject* context, std::function<void()> action);
  // Runs the actions not yet run. Later calls find nothing left to do.
  static void runActions();

  // Ends the program: by default the toolkit's event loop returns; where the
  // host owns the loop, the host's window goes, which ends it.
  static void quit();
  static void setQuit(std::function<void()> quit);
};

}  // namespace zelk
