#pragma once

#include <QString>

#include "core/storage/secure_data_protector.h"

namespace zelk {

// Linux stand-in for the Windows data-protection API: AES-256-GCM under a random
// 32-byte key kept in a file only the user can read (0600, folder 0700).
//
// Protected bytes: "ZLKS", version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
// The five header bytes are authenticated too. Every protect() draws a new nonce.
//
// protect() makes the key file when it is missing (or unusable); unprotect()
// never does, so a lost key shows up as an error on reading and never as
// data silently written under a new key over the old file.
class KeyFileDataProtector final : public DataProtector {
 public:
  explicit KeyFileDataProtector(QString keyFilePath);

  std::string protect(const std::string& plain) override;
  std::string unprotect(const std::string& blob) override;

  QString keyFilePath() const { return m_keyFilePath; }

 private:
  QString m_keyFilePath;
};

}  // namespace zelk
