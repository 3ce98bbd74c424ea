/*
 * Tests the encrypted store that keeps a few named texts as one JSON object in a single file. A
 * write loads the object, changes one member, encrypts the whole and replaces the file, trying
 * again after a delay when the file write fails. The fixture lets tests watch and disturb that
 * path: a protector that counts calls, a replaceable file writer and a fake clock that must be
 * advanced before a retry runs. The central rules are that operations of one store do not overlap,
 * that a failure leaves the old data in place, and that undecodable files are renamed, not
 * deleted.
 */
#include "core/storage/secure_storage.h"

#include <cerrno>
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/base/service_container.h"
#include "core/storage/posix/key_file_data_protector.h"
#include "core/storage/secure_file_io.h"
#include "tests/core/storage/secure_test_helpers.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The real protector, counting how often it protects (one protect per save)
// and unprotects (one per decoding of the file).
class CountingProtector final : public DataProtector {
 public:
  // The counters belong to the fixture, because the store owns the protector and may destroy it
  // before a test reads the numbers.
  CountingProtector(QString keyPath, int* protects, int* unprotects)
      : m_inner(std::move(keyPath)), m_protects(protects), m_unprotects(unprotects) {}
  std::string protect(const std::string& plain) override {
    ++*m_protects;
    // Counted before it fails, so an attempt that throws is included.
    if (failProtect) throw ProtectionError(kProtectFailure, 87);
    return m_inner.protect(plain);
  }
  std::string unprotect(const std::string& blob) override {
    ++*m_unprotects;
    return m_inner.unprotect(blob);
  }
  bool failProtect = false;

 private:
  KeyFileDataProtector m_inner;
  int* m_protects;
  int* m_unprotects;
};

// Holds the sandbox paths, the counters and the helpers that look at the file from outside the
// store. Its members are public because the table rows work on the fixture through lambdas.
class SecureStorageTest : public ::testing::Test {
 public:
  void SetUp() override {
    folder = test::sandboxRoot() + QStringLiteral("/home/.local/share/online.zelk/Zelk");
    file = folder + QStringLiteral("/secure_storage.dat");
    keyFile = folder + QStringLiteral("/secure_storage.key");
  }

  // A store over the sandbox file; `writer` stands in for the file write when set.
  std::unique_ptr<SecureStorage> open(SecureStorage::FileWriter writer = {}) {
    auto protector = std::make_unique<CountingProtector>(keyFile, &protects, &unprotects);
    // The raw pointer is taken before ownership moves on. It belongs to the store opened last and
    // may be used only while that protector lives.
    lastProtector = protector.get();
    return std::make_unique<SecureStorage>(file, std::move(protector), clock, std::move(writer));
  }

  // A writer that fails its first `failures` calls with EIO, then writes for real.
  SecureStorage::FileWriter failingWriter(int failures) {
    // The limit is compared with the fixture's writeCalls, which counts across writers. A test
    // that opens several such stores has to set it back to 0 first, or the later ones fail too
    // seldom.
    return [this, failures](const QString& path, const QByteArray& bytes) {
      ++writeCalls;
      if (writeCalls <= failures) throw FileIoError(QStringLiteral("Cannot write"), path, EIO);
      writeFileAtomically(path, bytes);
    };
  }

  // Stores `plain` exactly as given, protected with the store's key.
  void storePlain(const std::string& plain) {
    // The folder has to exist before the key and the data file can be put in it.
    makePrivateFolder(folder);
    KeyFileDataProtector protector(keyFile);
    writeFileAtomically(file, QByteArray::fromStdString(protector.protect(plain)));
  }

  // Decrypts with a protector of its own, so looking at the file does not disturb the counts of
  // the store under test.
  std::string storedPlain() {
    KeyFileDataProtector protector(keyFile);
    return protector.unprotect(readWholeFile(file).toStdString());
  }

  template <typename T>
  static std::exception_ptr errorOf(const SharedResult<T>& result) {
    EXPECT_TRUE(test::settle(result));
    return result.error();
  }

  // Sorted by name, so a plain dated copy comes before the one with -1 at its end.
  QStringList corruptFiles() const {
    return QDir(folder).entryList({QStringLiteral("secure_storage.dat.corrupt-*")}, QDir::Files, QDir::Name);
  }

  FakeClock clock;  // 2027-01-15T08:00:00Z
  QString folder, file, keyFile;
  int protects = 0;
  int unprotects = 0;
  int writeCalls = 0;
  int failWrites = 0;  // file writes still to fail, for writers that consult it
  CountingProtector* lastProtector = nullptr;
  std::unique_ptr<SecureStorage> storeUnderTest;  // for cases that reach it from a table
};

// Settles the result before reading it, so callers need not care whether the work was already
// done. decltype(auto) passes on exactly the type that get() returns.
template <typename T>
decltype(auto) valueOf(const SharedResult<T>& result) {
  EXPECT_TRUE(test::settle(result));
  return result.get();
}

// The 4 that opens the third group marks version four, and 8, 9, a or b at the start of the fourth
// marks the variant. Capital letters do not match.
const QRegularExpression kUuidV4(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

TEST_F(SecureStorageTest, KeysRoundTripThroughAProtectedPrivateFile) {
  auto store = open();
  EXPECT_EQ(valueOf(store->readDeployments()), std::nullopt);
  // Reading from a store without a file must not create one.
  EXPECT_FALSE(QFileInfo::exists(file));

  const QString servers = QStringLiteral("[{\"host\":\"203.0.113.9\",\"password\":\"hunter2 密码\"}]");
  valueOf(store->writeDeployments(servers));
  valueOf(store->writeNetworkSharing(QStringLiteral("{\"enabled\":true}")));

  // A fresh instance sees what the first one wrote.
  auto reopened = open();
  EXPECT_EQ(valueOf(reopened->readDeployments()), servers);
  EXPECT_EQ(valueOf(reopened->readNetworkSharing()), QStringLiteral("{\"enabled\":true}"));

  const QByteArray onDisk = readWholeFile(file);
  // Neither the value nor the name of its member may be readable in the raw bytes.
  EXPECT_FALSE(onDisk.contains("hunter2"));
  EXPECT_FALSE(onDisk.contains("zelk_self_hosted"));
  EXPECT_EQ(test::fileMode(file), 0600);
  EXPECT_EQ(test::fileMode(keyFile), 0600);
  // The store made this folder itself, so it is also responsible for closing it to others.
  EXPECT_EQ(test::fileMode(folder), 0700);
  // No temporary file is left behind by the atomic replace.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(SecureStorageTest, OverlappingWritesOfDifferentKeysAreBothKept) {
  // The first save hits a write error and waits to retry; the second write is
  // requested meanwhile. It must load the file only after the first one saved.
  auto store = open(failingWriter(1));
  auto first = store->writeDeployments(QStringLiteral("servers"));
  auto second = store->writeNetworkSharing(QStringLiteral("sharing"));
  ASSERT_FALSE(first.isDone());
  ASSERT_FALSE(second.isDone());

  // The fake clock stands still until here. This step sets off the retry of the first write, and
  // the second can follow only after that.
  clock.advance(SecureStorage::kWriteRetryDelay);
  valueOf(first);
  valueOf(second);
  // The member order reflects the order of the saves. If the second write had started from a file
  // read too early, the servers would be gone.
  EXPECT_EQ(storedPlain(),
            R"({"zelk_self_hosted_deployments_v1":"servers","zelk_network_sharing_v1":"sharing"})");
}

TEST_F(SecureStorageTest, AWritePendingWhenTheStoreIsDisposedStillFinishes) {
  auto store = open(failingWriter(1));
  auto write = store->writeDeployments(QStringLiteral("servers"));
  // The waiting retry must hold on to what it needs by itself, since the store object is gone when
  // the clock moves.
  store.reset();
  clock.advance(SecureStorage::kWriteRetryDelay);
  valueOf(write);
  EXPECT_EQ(storedPlain(), R"({"zelk_self_hosted_deployments_v1":"servers"})");
}

// Uses the attempt limit itself in the rows, so the boundary is tested whatever its value: one
// failure fewer than the limit still succeeds.
TEST_F(SecureStorageTest, FailedFileWritesAreRetriedAFewTimesThenReported) {
  struct Case {
    const char* name;
    int failures;
    bool succeeds;
  };
  const Case cases[] = {
      {"one transient failure", 1, true},
      {"fails until the last attempt", SecureStorage::kWriteAttempts - 1, true},
      {"fails every attempt", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(file);
    storePlain(R"({"zelk_network_sharing_v1":"before"})");
    // The writer decides by this counter, so each row has to start from zero.
    writeCalls = 0;
    auto store = open(failingWriter(c.failures));
    auto write = store->writeNetworkSharing(QStringLiteral("after"));
    // Moves one second at a time and stops once the write is done. There are as many steps as
    // attempts, one more than the retries that can follow the first try.
    for (int i = 0; i < SecureStorage::kWriteAttempts && !write.isDone(); ++i) clock.advance(1s);
    ASSERT_TRUE(write.isDone());
    EXPECT_EQ(write.isFailed(), !c.succeeds);
    // A write that succeeds after n failures makes n + 1 calls, so one failure means two; a
    // hopeless one stops at the limit.
    EXPECT_EQ(writeCalls, c.succeeds ? c.failures + 1 : SecureStorage::kWriteAttempts);
    // A write that gives up leaves the earlier contents, since the file is replaced only by a
    // write that succeeds.
    EXPECT_EQ(storedPlain(), c.succeeds ? R"({"zelk_network_sharing_v1":"after"})"
                                        : R"({"zelk_network_sharing_v1":"before"})");
  }
}

// A store keeps the object it last read or wrote, but only for as long as the
// file holds exactly the bytes it came from: what failed is not remembered,
// and a change from outside is seen by the next operation.
TEST_F(SecureStorageTest, TheKeptObjectFollowsTheFileAfterFailuresAndOutsideChanges) {
  struct Case {
    const char* name;
    // Receives both the fixture and the store, so a case can act through the store or change the
    // file without its knowledge.
    std::function<void(SecureStorageTest&, SecureStorage&)> meanwhile;
    std::optional<QString> reads;  // the sharing text read afterwards
    bool readFails;
    std::string storedAfterWrite;  // the file after a later write of another key
    int decodes;                   // decryptions by the store after `meanwhile`
  };
  // Writes through a second store, as another process would.
  const auto otherStoreWrites = [](const QString& text) {
    // The text is captured by value, because the returned function runs long after this call's
    // argument is gone.
    return [text](SecureStorageTest& t, SecureStorage&) {
      SecureStorage other(t.file, std::make_unique<KeyFileDataProtector>(t.keyFile), t.clock);
      valueOf(other.writeNetworkSharing(text));
    };
  };
  // The sharing text comes first because it was in the file before the deployments were added.
  const std::string before = R"({"zelk_network_sharing_v1":"before","zelk_self_hosted_deployments_v1":"z"})";
  const Case cases[] = {
      {"a write that fails every attempt",
       [](SecureStorageTest& t, SecureStorage& store) {
         // Enough failures for every attempt of this one write, which also uses the counter up, so
         // the writes after it succeed.
         t.failWrites = SecureStorage::kWriteAttempts;
         auto write = store.writeNetworkSharing(QStringLiteral("lost"));
         for (int i = 0; i < SecureStorage::kWriteAttempts && !write.isDone(); ++i) t.clock.advance(1s);
         EXPECT_TRUE(write.isFailed());
       },
       QStringLiteral("before"), false, before, 0},
      {"a protection failure",
       [](SecureStorageTest& t, SecureStorage& store) {
         t.lastProtector->failProtect = true;
         EXPECT_TRUE(errorOf(store.writeNetworkSharing(QStringLiteral("lost"))));
         // Switched back because the same store has to save again at the end of the row.
         t.lastProtector->failProtect = false;
       },
       QStringLiteral("before"), false, before, 0},
      {"a write by another store", otherStoreWrites(QStringLiteral("other")), QStringLiteral("other"), false,
       R"({"zelk_network_sharing_v1":"other","zelk_self_hosted_deployments_v1":"z"})", 1},
      // New bytes (a fresh nonce) of the same text, as another process saving it would leave.
      {"the same text saved again by another process",
       [before](SecureStorageTest& t, SecureStorage&) { t.storePlain(before); }, QStringLiteral("before"),
       false, before, 1},
      {"the file removed", [](SecureStorageTest& t, SecureStorage&) { QFile::remove(t.file); }, std::nullopt,
       false, R"({"zelk_self_hosted_deployments_v1":"z"})", 0},
      {"the file replaced by bytes that cannot be decrypted",
       [](SecureStorageTest& t, SecureStorage&) { writeFileAtomically(t.file, QByteArray(64, 'x')); },
       std::nullopt, true, R"({"zelk_self_hosted_deployments_v1":"z"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock does not move between rows, so copies set aside earlier are cleared out here.
    for (const QString& name : corruptFiles()) QFile::remove(folder + QLatin1Char('/') + name);
    storePlain(R"({"zelk_network_sharing_v1":"before"})");
    failWrites = 0;
    unprotects = 0;
    auto store = open([this](const QString& path, const QByteArray& bytes) {
      // The first test keeps the counter from falling below zero; the second takes one failure off
      // and is true whenever the first was.
      if (failWrites > 0 && failWrites--) throw FileIoError(QStringLiteral("Cannot write"), path, EIO);
      writeFileAtomically(path, bytes);
    });
    EXPECT_EQ(valueOf(store->readNetworkSharing()), QStringLiteral("before"));
    // Writes of a file nobody else changed decrypt it only the first time.
    valueOf(store->writeDeployments(QStringLiteral("y")));
    valueOf(store->writeDeployments(QStringLiteral("z")));
    // One decryption serves the read and both writes, since the store recognises its own bytes in
    // the file.
    EXPECT_EQ(unprotects, 1);

    c.meanwhile(*this, *store);
    // Reset only now, so that just the read and the write below are counted.
    unprotects = 0;
    // Settled by hand instead of through valueOf(), as one row expects the read to fail.
    auto reading = store->readNetworkSharing();
    ASSERT_TRUE(test::settle(reading));
    EXPECT_EQ(reading.isFailed(), c.readFails);
    if (!c.readFails) {
      EXPECT_EQ(reading.get(), c.reads);
    }
    // For the undecryptable bytes, the failed read has already moved the file aside, so this write
    // starts from an empty object and stores z alone.
    valueOf(store->writeDeployments(QStringLiteral("z")));
    EXPECT_EQ(storedPlain(), c.storedAfterWrite);
    // No decryption is needed while the kept object still fits the file or when there is no file.
    // Foreign bytes cost one, at the read, and the write after it uses that result.
    EXPECT_EQ(unprotects, c.decodes);
  }
}

// Writing the value the file holds already (as read by that very write) ends
// without encrypting or replacing the file; anything that could make the file
// differ from the object written still saves it.
TEST_F(SecureStorageTest, AWriteOfTheValueTheFileHoldsChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(SecureStorageTest&)> meanwhile;  // after the store wrote "same"
    QString value;                                      // written next
    // False means that the write must end without touching the protector or the file.
    bool saves;
    std::string storedAfter;
  };
  const std::string same = R"({"zelk_network_sharing_v1":"same"})";
  const Case cases[] = {
      {"the same value, the file untouched", [](SecureStorageTest&) {}, QStringLiteral("same"), false, same},
      {"another value", [](SecureStorageTest&) {}, QStringLiteral("new"), true,
       R"({"zelk_network_sharing_v1":"new"})"},
      {"the same value saved again (new bytes) by another process",
       [same](SecureStorageTest& t) { t.storePlain(same); }, QStringLiteral("same"), false, same},
      {"another store wrote another value",
       [](SecureStorageTest& t) { t.storePlain(R"({"zelk_network_sharing_v1":"other"})"); },
       QStringLiteral("same"), true, same},
      {"the file removed", [](SecureStorageTest& t) { QFile::remove(t.file); }, QStringLiteral("same"), true,
       same},
      {"the file holds a member that is not a text",
       [](SecureStorageTest& t) { t.storePlain(R"({"zelk_network_sharing_v1":"same","flag":true})"); },
       QStringLiteral("same"), true, same},
      {"a failed write of another value before",
       [](SecureStorageTest& t) {
         // Makes the write of "lost" fail for good. The kept object must not have taken up that
         // value, or writing "same" would look like a change and be saved.
         t.failWrites = SecureStorage::kWriteAttempts;
         auto write = t.storeUnderTest->writeNetworkSharing(QStringLiteral("lost"));
         for (int i = 0; i < SecureStorage::kWriteAttempts && !write.isDone(); ++i) t.clock.advance(1s);
         EXPECT_TRUE(write.isFailed());
       },
       QStringLiteral("same"), false, same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(file);
    failWrites = 0;
    storeUnderTest = open([this](const QString& path, const QByteArray& bytes) {
      ++writeCalls;
      if (failWrites > 0 && failWrites--) throw FileIoError(QStringLiteral("Cannot write"), path, EIO);
      writeFileAtomically(path, bytes);
    });
    valueOf(storeUnderTest->writeNetworkSharing(QStringLiteral("same")));
    c.meanwhile(*this);
    // Empty in the row that removes the file; that row saves, so the bytes are not compared there.
    const QByteArray before = QFileInfo::exists(file) ? readWholeFile(file) : QByteArray();
    // Set back after the meanwhile step, whose failed attempts would otherwise be counted too.
    writeCalls = 0;
    protects = 0;
    valueOf(storeUnderTest->writeNetworkSharing(c.value));
    // The row with the flag member saves although the text is the same, because the store's object
    // holds only texts and so differs from the file.
    EXPECT_EQ(writeCalls, c.saves ? 1 : 0);
    EXPECT_EQ(protects, c.saves ? 1 : 0);
    if (!c.saves) {
      // Encrypting the same text again would bring a new nonce, so equal bytes prove that the file
      // was not rewritten.
      EXPECT_EQ(readWholeFile(file), before);
    }
    EXPECT_EQ(storedPlain(), c.storedAfter);
  }
}

TEST_F(SecureStorageTest, ConcurrentFirstDeviceIdCallsShareOneIdAndOneWrite) {
  auto store = open(failingWriter(1));  // keeps the first call pending
  auto first = store->readOrCreateDeviceId();
  // Asked while the first call waits for its retry, when no id is in the file yet. A second id
  // made here would leave the callers with different ones.
  auto second = store->readOrCreateDeviceId();
  ASSERT_FALSE(first.isDone());
  clock.advance(SecureStorage::kWriteRetryDelay);

  const QString id = valueOf(first);
  EXPECT_EQ(valueOf(second), id);
  EXPECT_TRUE(kUuidV4.match(id).hasMatch()) << id.toStdString();
  // One encryption covers both callers and the retry, which therefore writes the bytes prepared
  // for the first attempt.
  EXPECT_EQ(protects, 1);
  EXPECT_EQ(storedPlain(), R"({"device_id":")" + id.toStdString() + R"("})");

  // Stable: later calls and other instances read the stored id without writing.
  EXPECT_EQ(valueOf(store->readOrCreateDeviceId()), id);
  EXPECT_EQ(valueOf(open()->readOrCreateDeviceId()), id);
  EXPECT_EQ(protects, 1);
}

TEST_F(SecureStorageTest, AFailedDeviceIdAttemptIsForgotten) {
  // Fails exactly the attempts of the first call, so the next call on the same store can write.
  auto store = open(failingWriter(SecureStorage::kWriteAttempts));
  auto failed = store->readOrCreateDeviceId();
  for (int i = 0; i < SecureStorage::kWriteAttempts; ++i) clock.advance(1s);
  ASSERT_TRUE(failed.isFailed());

  auto retried = store->readOrCreateDeviceId();
  // Comparing the results shows whether the failed one was handed out again, which would keep the
  // store without an id for good.
  EXPECT_FALSE(retried == failed);
  const QString id = valueOf(retried);
  EXPECT_TRUE(kUuidV4.match(id).hasMatch());
  // Read through another store to show that the id reached the file and was not only returned.
  EXPECT_EQ(valueOf(open()->readOrCreateDeviceId()), id);
}

TEST_F(SecureStorageTest, AnEmptyDeviceIdIsReplaced) {
  storePlain(R"({"device_id":"","zelk_network_sharing_v1":"keep"})");
  auto store = open();
  const QString id = valueOf(store->readOrCreateDeviceId());
  EXPECT_TRUE(kUuidV4.match(id).hasMatch());
  // An empty text counts as no id. The new one takes its place in the object, and the other member
  // stays.
  EXPECT_EQ(storedPlain(), R"({"device_id":")" + id.toStdString() + R"(","zelk_network_sharing_v1":"keep"})");
}

TEST_F(SecureStorageTest, MembersThatAreNotTextReadAbsentAndAreDroppedOnTheNextSave) {
  storePlain(R"({"zelk_network_sharing_v1":5,"zelk_self_hosted_deployments_v1":"x","device_id":null,)"
             R"("extra":{"a":"b"},"flag":true})");
  auto store = open();
  // The number 5 is not turned into the text "5".
  EXPECT_EQ(valueOf(store->readNetworkSharing()), std::nullopt);
  EXPECT_EQ(valueOf(store->readDeployments()), QStringLiteral("x"));
  valueOf(store->writeDeployments(QStringLiteral("y")));
  // The save writes only the members that were read as texts, so the number, the null, the nested
  // object and the flag are gone.
  EXPECT_EQ(storedPlain(), R"({"zelk_self_hosted_deployments_v1":"y"})");
}

// Goes through the ways a file can be undecodable, from foreign bytes to a proper encryption of
// the wrong text. Each one must fail the first call, keep the bytes under another name and let the
// next call begin with an empty store.
TEST_F(SecureStorageTest, AnUnreadableFileIsMovedAsideAndTheNextCallStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(SecureStorageTest&)> prepare;
    // Null where the wording of the error is not checked.
    const char* message;
  };
  // Captures only the pointer, which is enough because the rows pass string literals, and those
  // last for the whole program.
  const auto protectedText = [](const char* plain) {
    return [plain](SecureStorageTest& t) { t.storePlain(plain); };
  };
  const Case cases[] = {
      {"bytes that are not ours",
       [](SecureStorageTest& t) {
         makePrivateFolder(t.folder);
         writeFileAtomically(t.file, QByteArray("\x01\x00\x00\x00\xd0\x8c\x9d\xdf", 8));
       },
       kUnprotectFailure},
      {"a tampered byte",
       [](SecureStorageTest& t) {
         t.storePlain(R"({"device_id":"old"})");
         QByteArray blob = readWholeFile(t.file);
         // Flips one bit in the middle of the blob, leaving its length and header intact.
         blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x20);
         writeFileAtomically(t.file, blob);
       },
       kUnprotectFailure},
      {"a torn file",
       [](SecureStorageTest& t) {
         t.storePlain(R"({"device_id":"old"})");
         // Twenty bytes are fewer than header, nonce and tag take up together.
         writeFileAtomically(t.file, readWholeFile(t.file).left(20));
       },
       kUnprotectFailure},
      {"the key file lost",
       [](SecureStorageTest& t) {
         t.storePlain(R"({"device_id":"old"})");
         QFile::remove(t.keyFile);
       },
       kUnprotectFailure},
      {"plain text that is not JSON", protectedText("device_id=old"), nullptr},
      {"plain bytes that are not UTF-8", protectedText("{\"device_id\":\"\xff\xfe\"}"), nullptr},
      {"JSON that is not an object", protectedText(R"(["device_id","old"])"), "JSON is not an object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the copies set aside by earlier rows. The clock stands still, so a leftover
    // would force the next copy to take a number and break the name expected below.
    QDir(folder).removeRecursively();
    c.prepare(*this);
    const QByteArray original = readWholeFile(file);

    auto store = open();
    const std::exception_ptr error = errorOf(store->readDeployments());
    ASSERT_TRUE(error);
    std::string what;
    bool protection = false;
    // Two handlers keep apart a failure to decrypt and a failure to understand the decrypted text.
    try {
      std::rethrow_exception(error);
    } catch (const ProtectionError& e) {
      protection = true;
      what = e.what();
    } catch (const SecureStorageError& e) {
      what = e.what();
    }
    // This compares pointers, so a row must use the constant itself and not another string with
    // the same words.
    EXPECT_EQ(protection, c.message == kUnprotectFailure);
    if (c.message) {
      EXPECT_EQ(what, c.message);
    }

    // Kept under a dated name with every byte, never deleted.
    EXPECT_FALSE(QFileInfo::exists(file));
    // The name carries the fake clock's time: 2027-01-15T08:00:00Z becomes 20270115T080000Z.
    ASSERT_EQ(corruptFiles(), QStringList{QStringLiteral("secure_storage.dat.corrupt-20270115T080000Z")});
    EXPECT_EQ(readWholeFile(folder + QStringLiteral("/") + corruptFiles().front()), original);

    // The same store carries on without being reopened. Where the key file was lost, this write
    // also creates a new key.
    const QString id = valueOf(store->readOrCreateDeviceId());
    EXPECT_TRUE(kUuidV4.match(id).hasMatch());
    EXPECT_EQ(valueOf(open()->readOrCreateDeviceId()), id);
    // Still one copy, so the new file was readable and nothing more was set aside.
    EXPECT_EQ(corruptFiles().size(), 1);
  }
}

TEST_F(SecureStorageTest, ASecondUnreadableFileInTheSameSecondKeepsTheFirst) {
  // Both rounds get the same timestamp, as the clock is not advanced between them.
  for (int i = 0; i < 2; ++i) {
    makePrivateFolder(folder);
    writeFileAtomically(file, QByteArray("junk") + QByteArray::number(i));
    EXPECT_TRUE(errorOf(open()->readNetworkSharing()));
  }
  EXPECT_EQ(corruptFiles(), (QStringList{QStringLiteral("secure_storage.dat.corrupt-20270115T080000Z"),
                                         QStringLiteral("secure_storage.dat.corrupt-20270115T080000Z-1")}));
  // The unnumbered copy must still hold the first round's bytes; the second round takes the name
  // ending in -1.
  EXPECT_EQ(readWholeFile(folder + QStringLiteral("/secure_storage.dat.corrupt-20270115T080000Z")), "junk0");
}

TEST_F(SecureStorageTest, AKeyFileThatCannotBeReadLeavesTheDataInPlace) {
  storePlain(R"({"zelk_network_sharing_v1":"keep"})");
  const QByteArray original = readWholeFile(file);
  QFile::rename(keyFile, keyFile + QStringLiteral(".saved"));
  makePrivateFolder(keyFile);  // there, but not readable as a key

  auto store = open();
  // A key that is there but unreadable is treated differently from a lost one: the data may be
  // fine, so it is neither moved aside nor overwritten.
  EXPECT_TRUE(errorOf(store->readNetworkSharing()));
  EXPECT_TRUE(errorOf(store->writeDeployments(QStringLiteral("x"))));
  EXPECT_EQ(readWholeFile(file), original);
  EXPECT_TRUE(corruptFiles().isEmpty());

  QDir(keyFile).removeRecursively();
  QFile::rename(keyFile + QStringLiteral(".saved"), keyFile);
  // The same store recovers once the key is back, so the earlier failures were not remembered.
  EXPECT_EQ(valueOf(store->readNetworkSharing()), QStringLiteral("keep"));
}

TEST_F(SecureStorageTest, AProtectionFailureOnSavingLeavesTheFileAsItWas) {
  storePlain(R"({"zelk_network_sharing_v1":"before"})");
  auto store = open();
  lastProtector->failProtect = true;
  const std::exception_ptr error = errorOf(store->writeNetworkSharing(QStringLiteral("after")));
  try {
    std::rethrow_exception(error);
  } catch (const ProtectionError& e) {
    EXPECT_STREQ(e.what(), kProtectFailure);
    EXPECT_EQ(e.code(), 87u);
  }
  EXPECT_EQ(storedPlain(), R"({"zelk_network_sharing_v1":"before"})");
  // A failure to encrypt says nothing against the file on disk, so nothing is moved aside.
  EXPECT_TRUE(corruptFiles().isEmpty());
}

TEST_F(SecureStorageTest, AFileThatCannotBeReadIsNeverOverwritten) {
  // Something that is there but cannot be read as a file: reads see nothing,
  // writes fail rather than replace it with an object holding one key.
  makePrivateFolder(file);
  auto store = open();
  EXPECT_EQ(valueOf(store->readDeployments()), std::nullopt);
  EXPECT_TRUE(errorOf(store->writeDeployments(QStringLiteral("x"))));
  // A new id would have to be saved, so this call fails as a write does instead of returning an id
  // that would not last.
  EXPECT_TRUE(errorOf(store->readOrCreateDeviceId()));
  EXPECT_TRUE(QFileInfo(file).isDir());
  // The refusal comes before any encryption.
  EXPECT_EQ(protects, 0);
}

// Uses the provider with its default paths and protector, unlike the fixture, which passes in its
// own.
TEST(SecureStorageDefaults, TheApplicationStoreLivesInTheSupportFolder) {
  ServiceContainer container;
  SecureStorage& store = secureStorageProvider(container);
  // The container hands out the same store each time. Two separate stores on one file could not
  // put their writes in order.
  EXPECT_EQ(&secureStorageProvider(container), &store);
  // canonicalPath() resolves links and gives an empty string for a folder that does not exist, so
  // the folder has to be there by now.
  const QString folder =
      QDir(test::sandboxRoot() + QStringLiteral("/home/.local/share/online.zelk/Zelk")).canonicalPath();
  EXPECT_EQ(store.filePath(), folder + QStringLiteral("/secure_storage.dat"));
  const QString id = valueOf(store.readOrCreateDeviceId());
  EXPECT_TRUE(kUuidV4.match(id).hasMatch());
  EXPECT_EQ(test::fileMode(folder + QStringLiteral("/secure_storage.key")), 0600);
}

TEST(MakeUuidV4, IsRandomVersionFourLowerCase) {
  const QString a = makeUuidV4();
  EXPECT_TRUE(kUuidV4.match(a).hasMatch()) << a.toStdString();
  // Two calls in a row must differ, which a fixed or badly seeded source would fail.
  EXPECT_NE(a, makeUuidV4());
}

}  // namespace
}  // namespace zelk
