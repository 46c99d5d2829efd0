#include "base/ca_file.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "base/ca_file_internal.h"
#include "base/files.h"
#include "base/strings.h"

namespace movra {

int loadPemCertificates(X509_STORE* store, const std::string& path) {
  // Read by the agent itself: a FIFO named as the CA file must not hold the exchange.
  constexpr size_t kMaxCaFileBytes = 4 << 20;
  Result<std::string> pem = readRegularFile(path, kMaxCaFileBytes);
  if (!pem.ok() || pem->size() > static_cast<size_t>(std::numeric_limits<int>::max())) return 0;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  return n;
}

Error checkCaFile(const std::string& path) {
  if (isOtherThanRegularFile(path)) {
    return Error::New(fmt::format("ca file {}: not a regular file", quote(path)));
  }
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return osError(fmt::format("ca file {}", quote(path)), errno);
  }
  std::fclose(f);
  if (loadPemCertificates(nullptr, path) == 0) {
    return Error::New(fmt::format("ca file {}: no PEM certificate in it", quote(path)));
  }
  return Error();
}

}  // namespace movra
