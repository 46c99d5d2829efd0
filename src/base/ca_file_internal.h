// What the HTTP layer's TLS set-up takes from ca_file.cc.
#pragma once

#include <openssl/types.h>

#include <string>

namespace movra {

// Adds every certificate of a PEM file to store (those already there count too; a null store
// only counts them); the number read, 0 when the file cannot be read or holds none.
int loadPemCertificates(X509_STORE* store, const std::string& path);

}  // namespace movra
