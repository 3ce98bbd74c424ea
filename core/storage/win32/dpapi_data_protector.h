#pragma once

#include "core/storage/secure_data_protector.h"

namespace zelk {

// The Windows data-protection API for the current user: CryptProtectData and
// CryptUnprotectData with no description, no entropy, no prompt and flags 0, so
// that only the same Windows user can read the bytes back.
class DpapiDataProtector final : public DataProtector {
 public:
  std::string protect(const std::string& plain) override;
  std::string unprotect(const std::string& blob) override;
};

}  // namespace zelk
