#include "core/storage/win32/dpapi_data_protector.h"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

namespace zelk {

namespace {

DATA_BLOB blobOf(const std::string& bytes) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes.size());
  // The API takes a non-const pointer but only reads the input.
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

// Copies the output and frees it with LocalFree, as the API requires. A call that
// succeeds without data is reported as error 14, as the system itself would.
std::string takeOutput(DATA_BLOB& out, const char* failure) {
  struct Free {
    DATA_BLOB& b;
    ~Free() {
      if (b.pbData) LocalFree(b.pbData);
    }
  } free{out};
  if (out.pbData == nullptr || out.cbData == 0) throw ProtectionError(failure, kErrorNoData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

std::string DpapiDataProtector::protect(const std::string& plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    throw ProtectionError(kProtectFailure, GetLastError());
  }
  return takeOutput(out, kProtectFailure);
}

std::string DpapiDataProtector::unprotect(const std::string& blob) {
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    throw ProtectionError(kUnprotectFailure, GetLastError());
  }
  return takeOutput(out, kUnprotectFailure);
}

}  // namespace zelk
