#pragma once

#include <QProcessEnvironment>
#include <QString>

#include "core/base/clock.h"
#include "free_subscriptions/ip_browser/zelk_node_ip_browser.h"

namespace zelk {

// The browser program's file name, beside the app's own program.
QString ipBrowserProgramName();

// Browser environments that are each one run of the browser program
// ("zelk-ip-browser"): the user-data folder and the switches go on its
// command line, and its pages are driven over its standard input and output,
// one JSON line each way. The run ends when its environment is disposed
// (killed when it does not end in time) or destroyed (killed at once).
// `environment` is the program's process environment.
IPBrowserEnvironmentMaker ipBrowserProcessMaker(
    QString program, Clock& clock,
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

}  // namespace zelk
