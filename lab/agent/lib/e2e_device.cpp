/*
 * Builds the server half of the device's end-to-end handshake and hands it back before a single
 * byte has been exchanged. The crypto provider, both parties' keys and the protocol list are
 * gathered in one shared config, an in-memory GnuTLS session is set up from it, and the returned
 * handshake takes both. Keeping them together matters because the session goes on using the
 * credentials and the pin that the config owns.
 */
#include "e2e_device.hpp"

#include <cstring>

namespace dorv_lab_agent {
namespace {

using dorv_turn::channel::E2eHandshake;

struct DeviceConfig {
  std::shared_ptr<const dorv_turn::CryptoProvider> provider;
  std::shared_ptr<const dorv_turn::RawKeyIdentity> identity;
  std::shared_ptr<const dorv_turn::PinnedDeviceKey> operator_pin;
  std::vector<std::string> alpn;
};

// A ClientHello without the ALPN extension gets through GnuTLS's mandatory-ALPN setting; refuse it
// once the hello has been parsed.
int require_alpn(gnutls_session_t session, unsigned /*htype*/, unsigned /*when*/, unsigned incoming,
                 const gnutls_datum_t* /*msg*/) {
  // The hook acts on a received hello only; returning 0 lets the handshake go on.
  if (!incoming) return 0;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

dorv::Result<E2eHandshake> start_e2e_device(std::shared_ptr<const dorv_turn::RawKeyIdentity> device_identity,
                                            std::span<const std::uint8_t, 32> operator_key,
                                            E2eDeviceOptions options) {
  DORV_TRY_AS(auto provider, dorv_turn::CryptoProvider::create());
  auto config = std::make_shared<DeviceConfig>();
  // The pin takes its own handle to the provider, so this has to come before the next statement
  // moves `provider` away.
  config->operator_pin =
      std::make_shared<const dorv_turn::PinnedDeviceKey>(dorv_turn::ed25519_spki(operator_key), provider);
  config->provider = std::move(provider);
  config->identity = std::move(device_identity);
  config->alpn = std::move(options.alpn);

  DORV_TRY_AS(auto tls, dorv_turn::MemoryTlsSession::create(GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK |
                                                             GNUTLS_NO_TICKETS));
  gnutls_session_t s = tls.get();
  int rc = gnutls_priority_set(s, config->provider->priority());
  // Each step runs only while `rc` is non-negative, so the check at the end reports the first
  // failure.
  if (rc >= 0) rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config->identity->credentials());
  // An empty list skips the hook as well; with it installed, a session without protocols would
  // refuse every client.
  if (rc >= 0 && !config->alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& p : config->alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (rc >= 0)
      gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  }
  if (rc < 0) return dorv::Error("configuring the device's TLS session: " + dorv_turn::tls_error_text(rc));
  // Makes the client present a key at all; without one the pin attached next would have nothing to
  // compare.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  config->operator_pin->attach(s);
  return E2eHandshake(std::shared_ptr<const void>(config), std::move(tls), dorv_turn::channel::Side::server);
}

}  // namespace dorv_lab_agent
