// SHA-256 over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace movra {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hexDigest();  // 64 lower-case hexadecimal characters; ends the digest

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);

}  // namespace movra
