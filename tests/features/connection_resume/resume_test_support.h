#pragma once

#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/fake_clock.h"
#include "core/storage/box_error.h"
#include "core/storage/box_file.h"
#include "core/storage/box_store.h"
#include "core/storage/box_value.h"
#include "features/connection_resume/connection_resume_store.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::test {

// One start of the program: a box store over the sandbox's settings box and
// a resume store that reports `version` as the running version.
struct ProgramRun {
  explicit ProgramRun(FakeClock& clock, QString version, std::shared_ptr<BoxFileSystem> fs = nullptr)
      : files(fs ? std::move(fs) : BoxFileSystem::real()), store(clock, files) {
    QDir().mkpath(folder());
    store.setFolder(folder());
    box = awaitResult(store.open(QStringLiteral("settings")));
    resume = std::make_unique<ConnectionResumeStore>(
        box, [version] { return SharedResult<QString>::completed(version); }, clock, files);
  }
  ~ProgramRun() {
    resume.reset();
    box.reset();
    awaitResult(store.closeAll());
  }

  static QString folder() { return sandboxRoot() + QStringLiteral("/home/Documents"); }
  QString recoveryPath() const { return ConnectionResumeStore::recoveryPathFor(box->filePath()); }

  std::optional<nlohmann::ordered_json> record(const char* key) const {
    const auto value = box->get(key);
    if (!value) return std::nullopt;
    return value->toJson(BoxValue::JsonForm::Plain);
  }
  void seed(const char* key, const nlohmann::ordered_json& value) {
    awaitResult(box->put(key, BoxValue::fromJson(value)));
  }

  std::shared_ptr<BoxFileSystem> files;
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<ConnectionResumeStore> resume;
};

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// The files of the box folder whose names begin with `prefix`.
inline QStringList filesStartingWith(const QString& prefix) {
  return QDir(ProgramRun::folder()).entryList({prefix + QStringLiteral("*")}, QDir::Files, QDir::Name);
}

}  // namespace zelk::test
