/*
 * Stands in for the updater: checks, downloads and verifications are recorded and return an open
 * result whose state the test shares, so ending the recorded entry resumes the waiting code.
 * Entries are kept in call order, so a list's size counts the requests and index 0 is the first
 * one.
 */
#pragma once

#include <optional>

#include <QList>
#include <QStringList>

#include "features/update/services/app_updater.h"

namespace zelk::test {

// An updater whose every call waits for the test to finish it.
class FakeUpdater : public AppUpdater {
 public:
  FakeUpdater() : AppUpdater(nullptr, {}, {}, {}, nullptr, Clock::system()) {}
  SharedResult<UpdateInfo> check() override {
    checks.append(SharedResult<UpdateInfo>());
    return checks.last();
  }
  SharedResult<QString> download(const UpdateInfo&, UpdateCancelHandle cancel, ProgressSink onProgress,
                                 const QString& keep) override {
    downloads.append(SharedResult<QString>());
    handles.append(cancel);
    sinks.append(onProgress);
    keeps.append(keep);
    // Reported from inside the call, so the caller's sink runs before the caller holds the result.
    onProgress(UpdateProgress::starting());
    return downloads.last();
  }
  SharedResult<> verifyPackage(const QString&, const UpdateInfo&) override {
    verifies.append(SharedResult<>());
    return verifies.last();
  }
  SharedResult<> preflight(const UpdateInfo&) override {
    ++preflights;
    // Counted from one: with refuseFrom 2 the first call passes, and the second and later ones
    // fail.
    if (refusal && preflights >= refuseFrom)
      return SharedResult<>::failed(std::make_exception_ptr(UpdateError(*refusal)));
    return SharedResult<>::completed();
  }
  SharedResult<> install(const QString& file, const UpdateInfo&) override {
    installed.append(file);
    return installResult;
  }
  QList<SharedResult<UpdateInfo>> checks;
  QList<SharedResult<QString>> downloads;
  QList<UpdateCancelHandle> handles;
  QList<ProgressSink> sinks;
  QStringList keeps;
  QList<SharedResult<>> verifies;
  QStringList installed;
  // Shared by every install call and open until a test ends it.
  SharedResult<> installResult;
  // When set, preflight fails with it from its `refuseFrom`th call on.
  std::optional<QString> refusal;
  int refuseFrom = 1;
  int preflights = 0;
};

// A release whose download address and digest pass the refusals.
inline UpdateInfo release(const char* version) {
  UpdateInfo info;
  info.hasUpdate = true;
  info.latestVersion = QString::fromLatin1(version);
  info.downloadUrl = QStringLiteral("https://dl/") + info.latestVersion;
  // 64 characters is the length of a SHA-256 digest in hex.
  info.sha256 = QString(64, QLatin1Char('a'));
  info.sizeBytes = 10;
  return info;
}

}  // namespace zelk::test
