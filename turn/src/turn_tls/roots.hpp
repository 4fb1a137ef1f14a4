#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace dorv_turn::turn_tls {
// Adds each certificate of a PEM bundle to `store`; gives how many were added.
int add_pem_roots(X509_STORE* store, std::string_view pem);
// Adds the built-in roots to `store`.
int add_builtin_roots(X509_STORE* store);
}  // namespace dorv_turn::turn_tls
