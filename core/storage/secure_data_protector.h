#pragma once

// Qt-free on purpose: the Windows implementation lives in the cross-built
// win32/ layer, which sees only the standard library and the Windows API.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelk {

// A failure to protect or unprotect, in the form Windows reports it: a fixed
// message naming the call and the Windows error code.
class ProtectionError : public std::runtime_error {
 public:
  ProtectionError(const std::string& message, std::uint32_t code)
      : std::runtime_error(message), m_code(code) {}
  std::uint32_t code() const { return m_code; }

 private:
  std::uint32_t m_code;
};

inline constexpr const char* kProtectFailure = "Failure on CryptProtectData()";
inline constexpr const char* kUnprotectFailure = "Failure on CryptUnprotectData()";

// Windows error codes used by the protectors.
inline constexpr std::uint32_t kErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorInvalidData = 13;  // ERROR_INVALID_DATA
inline constexpr std::uint32_t kErrorNoData = 14;       // ERROR_OUTOFMEMORY: the call returned no data
inline constexpr std::uint32_t kErrorWriteFault = 29;   // ERROR_WRITE_FAULT
inline constexpr std::uint32_t kErrorReadFault = 30;    // ERROR_READ_FAULT

// Binds bytes to the current user: only the same user on the same machine can
// turn protected bytes back into the plain ones. Bytes travel in std::string.
// Errors are ProtectionError with kProtectFailure / kUnprotectFailure.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual std::string protect(const std::string& plain) = 0;
  virtual std::string unprotect(const std::string& blob) = 0;
};

}  // namespace zelk
