// Embeds the build machine's bundle of public root certificates into the program, so that TLS
// checks never depend on the certificate store of the machine the program later runs on.
#include "api/roots.hpp"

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

namespace dorv_cli::api {

std::string_view builtin_roots_pem() {
  return {dorv_builtin_roots_begin,
          static_cast<std::size_t>(dorv_builtin_roots_end - dorv_builtin_roots_begin)};
}

}  // namespace dorv_cli::api
