// Embeds the build machine's bundle of public root certificates into the program, so that TLS
// checks never depend on the certificate store of the machine the program later runs on.
#include "dorv/http/roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>
#include <vector>

#ifndef DORV_ROOTS_FILE
#define DORV_ROOTS_FILE "/etc/ssl/certs/ca-certificates.crt"
#endif

__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".hidden dorv_builtin_roots_begin\n"
    ".hidden dorv_builtin_roots_end\n"
    "dorv_builtin_roots_begin:\n"
    ".incbin \"" DORV_ROOTS_FILE "\"\n"
    "dorv_builtin_roots_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char dorv_builtin_roots_begin[];
extern "C" const char dorv_builtin_roots_end[];

namespace dorv_http {

std::string_view builtin_roots_pem() {
  return {dorv_builtin_roots_begin,
          static_cast<std::size_t>(dorv_builtin_roots_end - dorv_builtin_roots_begin)};
}

namespace {

template <class F>
void each_pem_cert(std::string_view pem, F f) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) f(cert);
  ERR_clear_error();  // the end of the bundle reads as a "no start line" error
  BIO_free(bio);
}

}  // namespace

int add_pem_roots(X509_STORE* store, std::string_view pem) {
  int added = 0;
  each_pem_cert(pem, [&](X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  });
  return added;
}

int add_builtin_roots(X509_STORE* store) {
  // Never freed: the certificates stay reachable for the whole process.
  static std::once_flag once;
  static std::vector<X509*>* certs = nullptr;
  std::call_once(once, [] {
    certs = new std::vector<X509*>;
    each_pem_cert(builtin_roots_pem(), [](X509* cert) { certs->push_back(cert); });
  });
  int added = 0;
  for (X509* cert : *certs) added += X509_STORE_add_cert(store, cert) == 1;
  return added;
}

}  // namespace dorv_http
