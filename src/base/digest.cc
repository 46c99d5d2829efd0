/*
 * Feeds bytes into one OpenSSL SHA-256 context and returns the result as hex text, with a flag in
 * Impl that stops update() and hexDigest() from touching the context once the digest is taken.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace movra {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Allocation or initialisation failure of a digest context leaves nothing sane to return.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view data) {
  // Empty input is skipped, since adding no bytes leaves the hash unchanged.
  if (impl_->finished || data.empty()) return;
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::hexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (impl_->finished) return std::string();  // the digest was already taken
  impl_->finished = true;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xBA becomes "ba", so 32 bytes give 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

}  // namespace movra
