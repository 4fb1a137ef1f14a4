// The public root certificate authorities the program carries, embedded when it is built.
#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace dorv_http {

// The PEM bundle of built-in roots (many certificates back to back).
std::string_view builtin_roots_pem();

// Adds each certificate of a PEM bundle to `store`; gives how many were added.
int add_pem_roots(X509_STORE* store, std::string_view pem);

// Adds the built-in roots to `store`. The bundle is parsed once per process (it takes tens of
// milliseconds) and its certificates are shared by every store that trusts them.
int add_builtin_roots(X509_STORE* store);

}  // namespace dorv_http
