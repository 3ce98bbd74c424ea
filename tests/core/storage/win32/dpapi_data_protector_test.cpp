#include "core/storage/win32/dpapi_data_protector.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(DpapiDataProtector, RoundTripsTheExactBytes) {
  DpapiDataProtector protector;
  const std::string plain =
      "{\"device_id\":\"x\",\"secret\":\"\xe5\xaf\x86\xe7\xa0\x81\"}" + std::string(1, '\0') + "tail";
  const std::string blob = protector.protect(plain);
  EXPECT_EQ(blob.find("secret"), std::string::npos);
  EXPECT_EQ(protector.unprotect(blob), plain);
  EXPECT_EQ(DpapiDataProtector().unprotect(blob), plain);
}

TEST(DpapiDataProtector, BytesThatAreNotAProtectedBlobFailWithTheUnprotectError) {
  DpapiDataProtector protector;
  const std::string good = protector.protect("{\"k\":\"v\"}");
  std::string tampered = good;
  tampered.back() = static_cast<char>(tampered.back() ^ 0x20);
  struct Case {
    const char* name;
    std::string blob;
  };
  const Case cases[] = {
      {"foreign bytes",
       std::string("\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11", 12) + std::string(60, 'x')},
      {"a tampered signature", tampered},
      {"a truncated blob", good.substr(0, good.size() - 8)},
      {"plain JSON", "{\"device_id\":\"x\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      protector.unprotect(c.blob);
      ADD_FAILURE() << "unprotect succeeded";
    } catch (const ProtectionError& e) {
      EXPECT_STREQ(e.what(), "Failure on CryptUnprotectData()");
      EXPECT_NE(e.code(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelk
