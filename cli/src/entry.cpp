// Process entry point: everything happens in the frame (main/frame.cpp).
#include <gnutls/gnutls.h>

#include "main/frame.hpp"

// The TLS library sets itself up at its first use (dorv_turn::tls_library_ready), not at load:
// most commands never make a TLS session, and `dorv ssh` starts its child before the session needs
// one.
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

int main(int argc, char** argv) { return dorv::main::process_start(argc, argv); }
