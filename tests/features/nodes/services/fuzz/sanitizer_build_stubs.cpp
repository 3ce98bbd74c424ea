// The sanitizer build of the share-link readers compiles only what it checks.
// The configuration document's code also names the connection log (which
// clang cannot build under the sanitizers), the secure store's id maker and
// the stored settings (the probe URL is read from there only by the running
// program); none is reached by what the readers' tests and the fuzzer run, so
// reaching one is a finding.
#include <cstdlib>

#include "core/diagnostics/connection_log.h"
#include "core/storage/app_storage.h"
#include "core/storage/secure_storage.h"

namespace zelk {

ConnectionLog& ConnectionLog::instance() { std::abort(); }

// The class's own virtual members, which carry its type information.
ConnectionLog::~ConnectionLog() { std::abort(); }
const QMetaObject* ConnectionLog::metaObject() const { return &QObject::staticMetaObject; }
void* ConnectionLog::qt_metacast(const char* name) { return QObject::qt_metacast(name); }
int ConnectionLog::qt_metacall(QMetaObject::Call call, int id, void** arguments) {
  return QObject::qt_metacall(call, id, arguments);
}

void ConnectionLog::record(LogLevel, const QString&, const QString&) noexcept { std::abort(); }

QString makeUuidV4() { std::abort(); }

QString AppStorage::configuredText(const QString&) const { std::abort(); }

}  // namespace zelk
