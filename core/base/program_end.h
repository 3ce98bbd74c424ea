#pragma once

#include <chrono>
#include <functional>

#include "core/base/shared_result.h"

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
  // Runs the actions not yet run. A later call finds nothing left to do, but
  // while an action still waits in waitFor it waits for that too.
  static void runActions();
  // For an action: waits, in an event loop of its own and at most `limit`,
  // for `done`. An end that comes meanwhile (Windows' session end during
  // the quit's proxy restore) finds that action taken already; it returns
  // only once `done` is, too, or the limit has passed, since the process
  // may be ended as soon as it returns.
  static void waitFor(const SharedResult<>& done, std::chrono::milliseconds limit);

  // Ends the program: by default the toolkit's event loop returns; where the
  // host owns the loop, the host's window goes, which ends it.
  static void quit();
  static void setQuit(std::function<void()> quit);
};

}  // namespace zelk
