// Device-key pinning for every data-plane TLS session: the operator trusts a device only when it
// proves possession of the one Ed25519 key the session pinned, and presents its own Ed25519 key as a
// raw public key (RFC 7250). No certificate chains, names or authorities take part.
//
// The TLS library is GnuTLS. Its sessions take their algorithms from a compiled priority list; that
// list plays the part of the crypto provider here.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_turn {

// Sets the TLS library up once, at its first use. The dorv program leaves out the library's own
// set-up at load (see cli/src/entry.cpp): most starts never make a TLS session, and it cost each of
// them a few hundred microseconds before the first line of main. Every path that makes a session,
// credentials or a priority list calls this first.
dorv::Result<void> tls_library_ready();

inline constexpr std::size_t kSpkiSize = 44;
using Spki = std::array<std::uint8_t, kSpkiSize>;

// The DER SubjectPublicKeyInfo of an Ed25519 public key: 30 2A 30 05 06 03 2B 65 70 03 21 00 ‖ key.
Spki ed25519_spki(std::span<const std::uint8_t, 32> public_key);

// The algorithms a raw-key TLS 1.3 session may use: TLS 1.3 only, raw public keys for both
// certificate types, Ed25519 signatures. Compatibility mode is off so the same list serves QUIC.
class CryptoProvider {
 public:
  // Compiles a fresh provider; fails when the library cannot do TLS 1.3 with raw public keys.
  static dorv::Result<std::shared_ptr<const CryptoProvider>> create();
  ~CryptoProvider();
  CryptoProvider(const CryptoProvider&) = delete;
  CryptoProvider& operator=(const CryptoProvider&) = delete;

  gnutls_priority_t priority() const { return priority_; }
  // "CryptoProvider { cipher_suites: [...], kx_groups: [...], signature_verification_algorithms:
  // [...], secure_random: ..., key_provider: ... }"
  std::string text() const;

 private:
  CryptoProvider() = default;
  gnutls_priority_t priority_ = nullptr;
};

// Installs the process-wide default provider once; later calls drop their new provider and report
// nothing. Safe to call from several threads at once.
void install_crypto_provider();
// The installed default, or null before the first install_crypto_provider().
std::shared_ptr<const CryptoProvider> default_crypto_provider();

// The server-certificate verifier that accepts exactly one raw public key.
class PinnedDeviceKey {
 public:
  PinnedDeviceKey(const Spki& expected_spki, std::shared_ptr<const CryptoProvider> provider)
      : expected_spki_(expected_spki), provider_(std::move(provider)) {}

  const Spki& expected_spki() const { return expected_spki_; }
  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }

  // True when `presented` has the expected length and equals the expected SPKI byte for byte; the
  // comparison runs over every byte whatever the first difference.
  bool matches(std::span<const std::uint8_t> presented) const;

  // Makes `session` check its peer's key with this verifier. The verifier must outlive the session.
  // The pin travels in the session's database pointer: raw-key sessions here never use a resumption
  // database, and the session's user pointer belongs to whoever drives the transport (the QUIC
  // connection reference, for instance).
  void attach(gnutls_session_t session) const;

  // "PinnedDeviceKey { expected_spki: <hex>, provider: <provider text> }"
  std::string text() const;

 private:
  Spki expected_spki_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// A raw-public-key TLS identity: the SPKI of an Ed25519 key as the only certificate, with its
// signing key. Shared by every session that presents it.
class RawKeyIdentity {
 public:
  // The seed is copied into the library's key and the temporary PKCS#8 form is wiped.
  static dorv::Result<std::shared_ptr<const RawKeyIdentity>> from_ed25519_seed(
      std::span<const std::uint8_t, 32> seed);
  ~RawKeyIdentity();
  RawKeyIdentity(const RawKeyIdentity&) = delete;
  RawKeyIdentity& operator=(const RawKeyIdentity&) = delete;

  const Spki& spki() const { return spki_; }
  std::array<std::uint8_t, 32> public_key() const;
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  RawKeyIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  Spki spki_{};
};

// The pinned TLS client configuration that the QUIC client and the end-to-end handshake share.
struct TlsClientConfig {
  std::shared_ptr<const CryptoProvider> provider;
  std::shared_ptr<const PinnedDeviceKey> verifier;
  std::shared_ptr<const RawKeyIdentity> identity;
  std::vector<std::string> alpn;  // left empty by device_spki for the caller to fill
};

// Builds the pinned client configuration for `device_key` presenting `identity`.
dorv::Result<TlsClientConfig> device_spki(std::span<const std::uint8_t, 32> device_key,
                                          std::shared_ptr<const RawKeyIdentity> identity);

// Applies `config` to a fresh client session: priorities, the identity, the pinned verifier, the
// ALPN list and the server name. `config` must outlive the session.
dorv::Result<void> configure_client_session(const TlsClientConfig& config, gnutls_session_t session,
                                            const std::string& server_name);

// GnuTLS's text for an error code, as it appears inside this system's error texts.
std::string tls_error_text(int code);

}  // namespace dorv_turn
