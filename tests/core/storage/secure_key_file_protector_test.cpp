/*
 * Tests a data protector that encrypts with a key kept in a private file. A blob consists of 5
 * bytes of header and version, a 12-byte nonce, the ciphertext, which is as long as the plain
 * text, and a 16-byte tag. The two directions treat the key differently: protect() creates or
 * replaces one that is missing or unusable, while unprotect() reports it and leaves the disk
 * alone.
 */
#include "core/storage/posix/key_file_data_protector.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/storage/secure_file_io.h"
#include "tests/core/storage/secure_test_helpers.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

QString keyPath() { return test::sandboxRoot() + QStringLiteral("/store/secure_storage.key"); }

// Returns the code of the expected failure and checks its message on the way. A success is
// recorded as a test failure, and the 0 then only serves as a return value.
std::uint32_t unprotectCode(KeyFileDataProtector& protector, const std::string& blob) {
  try {
    protector.unprotect(blob);
  } catch (const ProtectionError& e) {
    EXPECT_STREQ(e.what(), kUnprotectFailure);
    return e.code();
  }
  ADD_FAILURE() << "unprotect succeeded";
  return 0;
}

TEST(KeyFileDataProtector, RoundTripsUnderAPrivateKeyWithAFreshNoncePerCall) {
  KeyFileDataProtector protector(keyPath());
  const std::string plain = R"({"device_id":"x","secret":"密码"})";
  const std::string a = protector.protect(plain);
  const std::string b = protector.protect(plain);

  EXPECT_EQ(protector.unprotect(a), plain);
  // A second protector on the same path opens the blob, so the key must come from the file and not
  // from the first object's memory.
  EXPECT_EQ(KeyFileDataProtector(keyPath()).unprotect(b), plain);
  EXPECT_EQ(a.substr(0, 5), std::string("ZLKS\x01", 5));
  EXPECT_EQ(a.size(), 5 + 12 + plain.size() + 16);
  // Equal plain texts must still get different nonces; a repeated nonce under one key would weaken
  // the encryption.
  EXPECT_NE(a.substr(5, 12), b.substr(5, 12));
  EXPECT_EQ(a.find("secret"), std::string::npos);

  EXPECT_EQ(test::fileMode(keyPath()), 0600);
  EXPECT_EQ(QFileInfo(keyPath()).size(), 32);
}

TEST(KeyFileDataProtector, RejectsEveryAlteredOrForeignBlob) {
  KeyFileDataProtector protector(keyPath());
  const std::string good = protector.protect("{\"k\":\"v\"}");
  struct Case {
    const char* name;
    std::string blob;
  };
  // Changes a single bit at the given place. The rows use it on each part of the frame: byte 0, 4,
  // 5, 17 and the last one.
  const auto flip = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const Case cases[] = {
      {"header", flip(0)},
      {"version", flip(4)},
      {"nonce", flip(5)},
      {"ciphertext", flip(5 + 12)},
      {"tag", flip(good.size() - 1)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"shorter than the frame", good.substr(0, 20)},
      {"empty", std::string()},
      {"another key's blob",
       KeyFileDataProtector(test::sandboxRoot() + QStringLiteral("/other.key")).protect("{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unprotectCode(protector, c.blob), kErrorInvalidData);
  }
  // The refusals must not have cost the protector its key.
  EXPECT_EQ(protector.unprotect(good), "{\"k\":\"v\"}");
}

TEST(KeyFileDataProtector, AMissingKeyFailsToUnprotectWithoutMakingANewKey) {
  const std::string blob = KeyFileDataProtector(keyPath()).protect("{}");
  QFile::remove(keyPath());
  KeyFileDataProtector protector(keyPath());
  // A new key could never open the old blob, so the loss is reported instead of being covered up.
  EXPECT_EQ(unprotectCode(protector, blob), kErrorFileNotFound);
  EXPECT_FALSE(QFileInfo::exists(keyPath()));
}

TEST(KeyFileDataProtector, AnUnusableKeyFileIsReplacedWhenProtecting) {
  makePrivateFolder(QFileInfo(keyPath()).absolutePath());
  writeFileAtomically(keyPath(), "short");
  KeyFileDataProtector protector(keyPath());
  // The blob has 45 bytes, more than the 33 that header, nonce and tag need, so the error is about
  // the five-byte key file and not about the blob's length.
  EXPECT_EQ(unprotectCode(protector, std::string("ZLKS\x01", 5) + std::string(40, 'x')), kErrorFileNotFound);
  const std::string blob = protector.protect("{}");
  EXPECT_EQ(protector.unprotect(blob), "{}");
  EXPECT_EQ(QFileInfo(keyPath()).size(), 32);
}

}  // namespace
}  // namespace zelk
