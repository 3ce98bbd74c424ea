#include <chrono>

#include <gtest/gtest.h>

#include "core/base/iso_time.h"
#include "core/diagnostics/connection_log.h"
#include "core/text/format_error.h"
#include "tests/features/connection_resume/resume_test_support.h"

namespace zelk::test {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::microseconds;

constexpr const char* kSession = ConnectionResumeStore::kSessionKey;
constexpr const char* kUpdate = ConnectionResumeStore::kUpdateResumeKey;
const QString kRunning = QStringLiteral("1.5.0+61");
constexpr microseconds kSevenDays{604'800'000'000LL};

// A wall time with microseconds, so that times written and compared keep them.
WallTime startTime() { return WallTime(std::chrono::seconds(1'800'000'000) + microseconds(654'321)); }

std::string iso(WallTime time) { return isoUtc(time).toStdString(); }

struct DecisionCase {
  const char* name;
  std::optional<Json> session;
  std::optional<Json> update;
  bool legacy;
  bool updated;
  std::optional<bool> expected;
};

Json update(const char* source, const char* target, Json connected, Json createdAt) {
  return Json{{"sourceVersion", source},
              {"targetVersion", target},
              {"connected", std::move(connected)},
              {"createdAt", std::move(createdAt)}};
}

TEST(ConnectionResumeStore, DecidesFromTheRecordsAndFlagsThenStartsAsNotConnected) {
  const WallTime now = startTime();
  const Json fresh = iso(now - std::chrono::hours(1));
  const Json sameVersionOn{{"version", "1.5.0+61"}, {"connected", true}};
  const Json olderOn{{"version", "1.4.0+52"}, {"connected", true}};
  const std::vector<DecisionCase> cases = {
      {"same version, no flags", sameVersionOn, std::nullopt, false, false, std::nullopt},
      {"same version, updated", sameVersionOn, std::nullopt, false, true, true},
      {"older version on", olderOn, std::nullopt, false, false, true},
      {"older version off", Json{{"version", "1.4.0+52"}, {"connected", false}}, std::nullopt, false, false,
       false},
      {"connected as text", Json{{"version", "1.4.0+52"}, {"connected", "true"}}, std::nullopt, false, false,
       false},
      {"session not a map", Json("true"), std::nullopt, true, true, true},
      {"no records, legacy and updated", std::nullopt, std::nullopt, true, true, true},
      {"no records, updated only", std::nullopt, std::nullopt, false, true, std::nullopt},
      {"no records, legacy only", std::nullopt, std::nullopt, true, false, std::nullopt},
      {"update wins over session", Json{{"version", "1.4.0+52"}, {"connected", false}},
       update("1.4.0+52", "1.5.0", true, fresh), false, false, true},
      {"update says off", std::nullopt, update("1.4.0+52", "1.5.0", false, fresh), false, false, false},
      {"target compared without build", std::nullopt, update("1.4.0+52", "1.5.0+99", true, fresh), false,
       false, true},
      {"exactly seven days", std::nullopt, update("1.4.0+52", "1.5.0", true, iso(now - kSevenDays)), false,
       false, true},
      {"seven days and a microsecond", olderOn,
       update("1.4.0+52", "1.5.0", true, iso(now - kSevenDays - microseconds(1))), false, false,
       std::nullopt},
      {"dated in the future", olderOn, update("1.4.0+52", "1.5.0", true, iso(now + microseconds(1))), false,
       false, std::nullopt},
      {"garbled date", olderOn, update("1.4.0+52", "1.5.0", true, "yesterday"), false, false, std::nullopt},
      {"date not a text", olderOn, update("1.4.0+52", "1.5.0", true, 12), false, false, std::nullopt},
      {"other target", olderOn, update("1.4.0+52", "1.6.0", true, fresh), false, false, std::nullopt},
      {"source is the running version", olderOn, update("1.5.0+61", "1.5.0", true, fresh), false, false,
       std::nullopt},
      {"source is the running version, updated", std::nullopt, update("1.5.0+61", "1.5.0", true, fresh),
       false, true, true},
      {"update connected as text", std::nullopt, update("1.4.0+52", "1.5.0", "true", fresh), false, false,
       false},
      {"update not a map", olderOn, Json("garbage"), false, false, true},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(now);
    ProgramRun run(clock, kRunning);
    awaitResult(run.box->deleteKey(kSession));
    awaitResult(run.box->deleteKey(kUpdate));
    if (c.session) run.seed(kSession, *c.session);
    if (c.update) run.seed(kUpdate, *c.update);

    EXPECT_EQ(awaitResult(run.resume->takeUpdateResume(c.legacy, c.updated)), c.expected);
    EXPECT_EQ(run.record(kUpdate), std::nullopt);
    EXPECT_EQ(run.record(kSession), (Json{{"version", "1.5.0+61"}, {"connected", false}}));
  }
}

TEST(ConnectionResumeStore, PinnedValueWinsOverLaterSessionWrites) {
  FakeClock clock(startTime());
  ProgramRun run(clock, kRunning);
  SharedResult<> queuedBeforePin = run.resume->recordConnection(false);
  awaitResult(run.resume->preserveForInstallerShutdown(true));
  awaitResult(queuedBeforePin);
  awaitResult(run.resume->recordConnection(false));
  // The value is looked at when the write runs: the write queued before the pin stores it too.
  EXPECT_EQ(run.record(kSession), (Json{{"version", "1.5.0+61"}, {"connected", true}}));
}

TEST(ConnectionResumeStore, UpdateRecordIsDatedWhenWrittenAndCancelled) {
  FakeClock clock(startTime());
  ProgramRun run(clock, kRunning);
  awaitResult(run.resume->prepareUpdate(true, QStringLiteral("1.6.0")));
  EXPECT_EQ(run.record(kUpdate), (Json{{"sourceVersion", "1.5.0+61"},
                                       {"targetVersion", "1.6.0"},
                                       {"connected", true},
                                       {"createdAt", "2027-01-15T08:00:00.654321Z"}}));
  awaitResult(run.resume->cancelUpdate());
  EXPECT_EQ(run.record(kUpdate), std::nullopt);
}

TEST(ConnectionResumeStore, FailedWriteReachesItsCallerAndTheChainGoesOn) {
  FakeClock clock(startTime());
  auto fs = std::make_shared<FaultyFileSystem>();
  ProgramRun run(clock, kRunning, fs);
  fs->failingWrites = 1;
  SharedResult<> failing = run.resume->recordConnection(true);
  SharedResult<> drainedAfterFailure = run.resume->pendingWrites();
  SharedResult<> later = run.resume->recordConnection(false);
  EXPECT_THROW(awaitResult(failing), BoxFileError);
  awaitResult(drainedAfterFailure);  // never fails
  awaitResult(later);
  EXPECT_EQ(run.record(kSession), (Json{{"version", "1.5.0+61"}, {"connected", false}}));
  // An ordinary failure never starts the recovery file.
  EXPECT_FALSE(QFile::exists(run.recoveryPath()));
}

TEST(ConnectionResumeStore, ClosedHandleKeepsTheRecordsInARecoveryFileThatTheNextStartMovesBack) {
  FakeClock clock(startTime());
  auto fs = std::make_shared<FaultyFileSystem>();
  QString recoveryPath;
  {
    ProgramRun run(clock, QStringLiteral("1.5.0+61"), fs);
    run.seed(kSession, Json{{"version", "1.5.0+61"}, {"connected", true}, {"note", 3}});
    recoveryPath = run.recoveryPath();
    fs->handleClosed = true;

    awaitResult(run.resume->prepareUpdate(true, QStringLiteral("1.6.0")));
    const QByteArray text = readFile(recoveryPath);
    EXPECT_EQ(text.toStdString(),
              R"({"schema":1,"desktop_connection_session":{"version":"1.5.0+61","connected":true},)"
              R"("desktop_update_connection_resume":{"sourceVersion":"1.5.0+61","targetVersion":"1.6.0",)"
              R"("connected":true,"createdAt":"2027-01-15T08:00:00.654321Z"}})");
    EXPECT_TRUE(filesStartingWith(QStringLiteral("settings.box.connection-resume.json.pending")).isEmpty());
    EXPECT_TRUE(ConnectionLog::instance().text().contains(
        QStringLiteral("Settings file handle closed; preserving connection intent in a recovery file before "
                       "installation: file closed")));

    // From now on the box is not tried again; the core stopping during the
    // shut-down does not overwrite the pinned intent either.
    const int boxWrites = fs->boxWrites;
    fs->handleClosed = false;
    awaitResult(run.resume->preserveForInstallerShutdown(true));
    awaitResult(run.resume->recordConnection(false));
    EXPECT_EQ(fs->boxWrites, boxWrites);
    EXPECT_EQ(Json::parse(readFile(recoveryPath).toStdString())[kSession],
              (Json{{"version", "1.5.0+61"}, {"connected", true}}));
    // The box itself still holds the old values.
    EXPECT_EQ(run.record(kUpdate), std::nullopt);
  }

  clock.setWallTime(startTime() + std::chrono::minutes(5));
  ProgramRun next(clock, QStringLiteral("1.6.0+70"));
  next.seed(kSession, Json{{"version", "1.6.0+70"}, {"connected", false}});  // loses to the recovery file
  EXPECT_EQ(awaitResult(next.resume->takeUpdateResume(false, true)), std::optional<bool>(true));
  EXPECT_FALSE(QFile::exists(recoveryPath));
  EXPECT_EQ(next.record(kUpdate), std::nullopt);
  EXPECT_EQ(next.record(kSession), (Json{{"version", "1.6.0+70"}, {"connected", false}}));
}

TEST(ConnectionResumeStore, FirstWriteOfTheNextStartPutsBothFilteredRecordsInTheBox) {
  FakeClock clock(startTime());
  QString recoveryPath;
  {
    ProgramRun run(clock, kRunning);
    recoveryPath = run.recoveryPath();
  }
  writeFile(recoveryPath,
            R"({"schema":1,"desktop_connection_session":{"version":"1.4.0+52","connected":true,)"
            R"("extra":5,"createdAt":7},"desktop_update_connection_resume":[1]})");
  ProgramRun run(clock, kRunning);
  run.seed(kUpdate, Json{{"targetVersion", "1.5.0"}});
  awaitResult(run.resume->recordConnection(true));
  // The session write replaces the pending session record; the update entry
  // (not a map in the file) deletes the box's value.
  EXPECT_EQ(run.record(kSession), (Json{{"version", "1.5.0+61"}, {"connected", true}}));
  EXPECT_EQ(run.record(kUpdate), std::nullopt);
  EXPECT_FALSE(QFile::exists(recoveryPath));

  EXPECT_EQ(
      filterResumeRecord(Json{{"version", "1.4.0+52"}, {"connected", true}, {"extra", 5}, {"createdAt", 7}}),
      (Json{{"version", "1.4.0+52"}, {"connected", true}}));
  EXPECT_EQ(filterResumeRecord(Json::array({1})), std::nullopt);
}

QByteArray recoveryText(qsizetype size) {
  QByteArray text = R"({"schema":1,"desktop_connection_session":{"version":"1.4.0+52","connected":true},)"
                    R"("desktop_update_connection_resume":null})";
  text.append(QByteArray(size - text.size(), ' '));
  return text;
}

TEST(ConnectionResumeStore, ReadsARecoveryFileOfUpTo65536Bytes) {
  FakeClock clock(startTime());
  QString recoveryPath;
  {
    ProgramRun run(clock, kRunning);
    recoveryPath = run.recoveryPath();
  }
  writeFile(recoveryPath, recoveryText(65536));
  ProgramRun run(clock, kRunning);
  EXPECT_EQ(awaitResult(run.resume->takeUpdateResume(false, false)), std::optional<bool>(true));
  EXPECT_FALSE(QFile::exists(recoveryPath));
}

struct UnreadableCase {
  const char* name;
  QByteArray content;
  const char* message;  // empty: the parser's own message
};

// The failure stands for the whole run, but the file is set aside so that the
// next start records normally instead of failing the same way for ever.
TEST(ConnectionResumeStore, UnreadableRecoveryFileFailsThisRunAndIsSetAsideForTheNext) {
  const std::vector<UnreadableCase> cases = {
      {"65,537 bytes", recoveryText(65537), "Connection resume file is too large"},
      {"not JSON", "{\"schema\":1,", ""},
      {"not an object", "[1]", "Invalid connection resume file"},
      {"another schema", R"({"schema":2})", "Invalid connection resume file"},
      {"schema as text", R"({"schema":"1"})", "Invalid connection resume file"},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(startTime());
    QString recoveryPath;
    {
      ProgramRun run(clock, kRunning);
      awaitResult(run.box->deleteKey(kSession));
      recoveryPath = run.recoveryPath();
    }
    for (const QString& old : filesStartingWith(QStringLiteral("settings.box.connection-resume.json"))) {
      QFile::remove(ProgramRun::folder() + QLatin1Char('/') + old);
    }
    writeFile(recoveryPath, c.content);
    {
      ProgramRun run(clock, kRunning);
      SharedResult<std::optional<bool>> taken = run.resume->takeUpdateResume(false, false);
      ASSERT_TRUE(settle(taken));
      ASSERT_TRUE(taken.isFailed());
      try {
        taken.get();
      } catch (const FormatError& error) {
        if (*c.message != '\0') {
          EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
        }
      }
      // Memoised: every write of this run fails the same way.
      EXPECT_THROW(awaitResult(run.resume->recordConnection(true)), FormatError);
      EXPECT_EQ(run.record(kSession), std::nullopt);
      EXPECT_FALSE(QFile::exists(recoveryPath));
      const QStringList aside =
          filesStartingWith(QStringLiteral("settings.box.connection-resume.json.corrupt-"));
      ASSERT_EQ(aside.size(), 1);
      EXPECT_EQ(aside.front(),
                QStringLiteral("settings.box.connection-resume.json.corrupt-20270115T080000654Z"));
      EXPECT_EQ(readFile(ProgramRun::folder() + QLatin1Char('/') + aside.front()), c.content);
    }
    ProgramRun next(clock, kRunning);
    EXPECT_EQ(awaitResult(next.resume->takeUpdateResume(false, false)), std::nullopt);
    EXPECT_EQ(next.record(kSession), (Json{{"version", "1.5.0+61"}, {"connected", false}}));
  }
}

}  // namespace
}  // namespace zelk::test
