/*
 * Sets up GnuTLS so that both ends prove themselves with raw Ed25519 keys instead of certificates.
 * A provider holds the parsed TLS priorities, an identity holds our own key pair as credentials,
 * and a pin holds the one key accepted from the peer. They are gathered into a client config,
 * which is then applied to a session before its handshake. During the handshake GnuTLS calls back
 * into the pin check, which finds its pin through a pointer stored in the session. Config,
 * identity and pin therefore have to outlive each session they are applied to.
 */
#include "dorv/turn/pinning.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace dorv_turn {
namespace {

// Fixed DER header that goes before the 32 key bytes, giving 12 + 32 = 44 bytes; public_key()
// relies on the same length to find the key again.
constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// Fixed DER header that goes before the 32-byte seed; 16 + 32 fills the 48-byte buffer in
// from_ed25519_seed exactly.
constexpr std::uint8_t kPkcs8Prefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// TLS 1.3 only, raw public keys both ways, Ed25519 signatures. Without compatibility mode the
// same list works for QUIC, which forbids the middlebox change-cipher-spec records.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

template <class NameOf>
std::string name_list(int count, const unsigned* list, NameOf name_of) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ", ";
    const char* n = name_of(list[i]);
    // GnuTLS gives a null name for an id it does not know, and appending null to a string would be
    // undefined.
    out += n ? n : "?";
  }
  return out + "]";
}

std::mutex g_provider_mutex;
// Null until install_crypto_provider succeeds, and guarded by g_provider_mutex.
std::shared_ptr<const CryptoProvider> g_provider;

// Called by GnuTLS during the handshake; 0 accepts the peer and any other value ends the
// handshake. A session without a pin is refused, not let through.
int verify_pinned_peer(gnutls_session_t session) {
  const auto* pin = static_cast<const PinnedDeviceKey*>(gnutls_db_get_ptr(session));
  if (pin == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  // The type has to be known before the peer data is read: only for a raw key is the single entry
  // an SPKI that can be compared with the pin.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  return pin->matches({certs[0].data, certs[0].size}) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

std::string tls_error_text(int code) { return gnutls_strerror(code); }

dorv::Result<void> tls_library_ready() {
  // Counted by the library: where it did set itself up at load, this only adds a reference.
  static const int rc = gnutls_global_init();
  if (rc < 0) return dorv::Error("the TLS library could not be set up: " + tls_error_text(rc));
  return {};
}

Spki ed25519_spki(std::span<const std::uint8_t, 32> public_key) {
  Spki out{};
  std::memcpy(out.data(), kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(out.data() + sizeof kSpkiPrefix, public_key.data(), 32);
  return out;
}

dorv::Result<std::shared_ptr<const CryptoProvider>> CryptoProvider::create() {
  DORV_TRY(tls_library_ready());
  std::shared_ptr<CryptoProvider> p(new CryptoProvider());
  const char* err_pos = nullptr;
  int rc = gnutls_priority_init2(&p->priority_, kPriorities, &err_pos, 0);
  if (rc < 0) {
    // Leaves the destructor nothing to release, as no priority object was set up.
    p->priority_ = nullptr;
    return dorv::Error("the TLS library cannot do TLS 1.3 with raw public keys: " + tls_error_text(rc));
  }
  return std::shared_ptr<const CryptoProvider>(std::move(p));
}

CryptoProvider::~CryptoProvider() {
  if (priority_) gnutls_priority_deinit(priority_);
}

// The lists belong to priority_ and are not freed here; list is simply pointed at the next one
// after each use.
std::string CryptoProvider::text() const {
  const unsigned* list = nullptr;
  int n = gnutls_priority_cipher_list(priority_, &list);
  std::string out = "CryptoProvider { cipher_suites: " + name_list(n, list, [](unsigned v) {
                      return gnutls_cipher_get_name(static_cast<gnutls_cipher_algorithm_t>(v));
                    });
  n = gnutls_priority_group_list(priority_, &list);
  out += ", kx_groups: " + name_list(n, list, [](unsigned v) {
           return gnutls_group_get_name(static_cast<gnutls_group_t>(v));
         });
  n = gnutls_priority_sign_list(priority_, &list);
  out += ", signature_verification_algorithms: " + name_list(n, list, [](unsigned v) {
           return gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(v));
         });
  out += ", secure_random: GnuTLS, key_provider: GnuTLS }";
  return out;
}

// The provider is built before the lock is taken, so the lock is held briefly. The first one
// installed stays, and a failed build leaves the default as it was.
void install_crypto_provider() {
  auto fresh = CryptoProvider::create();
  if (!fresh.ok()) return;
  std::lock_guard lock(g_provider_mutex);
  if (!g_provider) g_provider = std::move(fresh).value();
}

// May return null, so callers have to allow for no provider having been installed.
std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  std::lock_guard lock(g_provider_mutex);
  return g_provider;
}

// ORs together the differences of all bytes, so the time taken does not tell where the first
// mismatch is. Only the length, which is no secret, returns early.
bool PinnedDeviceKey::matches(std::span<const std::uint8_t> presented) const {
  if (presented.size() != expected_spki_.size()) return false;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) acc |= presented[i] ^ expected_spki_[i];
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile std::uint8_t result = acc;
  return result == 0;
}

// Stores a bare pointer in the session's database slot, so this object must outlive the session
// and the slot must not be used for anything else. The const_cast is needed because the slot takes
// void*; verify_pinned_peer reads it back as const.
void PinnedDeviceKey::attach(gnutls_session_t session) const {
  gnutls_db_set_ptr(session, const_cast<PinnedDeviceKey*>(this));
  gnutls_session_set_verify_function(session, verify_pinned_peer);
}

std::string PinnedDeviceKey::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : expected_spki_) {
    // High half first: 0x2a is written as 2a.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return "PinnedDeviceKey { expected_spki: " + hex +
         ", provider: " + (provider_ ? provider_->text() : std::string("none")) + " }";
}

// Derives the public key with sodium and loads the seed itself into GnuTLS, so both halves of the
// identity come from the same 32 bytes.
dorv::Result<std::shared_ptr<const RawKeyIdentity>> RawKeyIdentity::from_ed25519_seed(
    std::span<const std::uint8_t, 32> seed) {
  if (sodium_init() < 0) return dorv::Error("the crypto library could not be initialised");
  std::shared_ptr<RawKeyIdentity> id(new RawKeyIdentity());
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  // The expanded secret key is not needed: the private key is loaded from the seed below.
  sodium_memzero(sk, sizeof sk);
  id->spki_ = ed25519_spki(std::span<const std::uint8_t, 32>(pk, 32));

  DORV_TRY(tls_library_ready());
  int rc = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rc < 0) {
    // Keeps the destructor from freeing credentials that were never allocated.
    id->cred_ = nullptr;
    return dorv::Error("allocating TLS credentials: " + tls_error_text(rc));
  }
  std::uint8_t pkcs8[48];
  std::memcpy(pkcs8, kPkcs8Prefix, sizeof kPkcs8Prefix);
  std::memcpy(pkcs8 + sizeof kPkcs8Prefix, seed.data(), 32);
  gnutls_datum_t spki_d{id->spki_.data(), static_cast<unsigned>(id->spki_.size())};
  gnutls_datum_t key_d{pkcs8, sizeof pkcs8};
  rc = gnutls_certificate_set_rawpk_key_mem(id->cred_, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0,
                                            nullptr, 0, 0);
  // Wiped before rc is looked at, so the seed is cleared from the stack on the error path too.
  sodium_memzero(pkcs8, sizeof pkcs8);
  if (rc < 0) return dorv::Error("loading the raw public key identity: " + tls_error_text(rc));
  return std::shared_ptr<const RawKeyIdentity>(std::move(id));
}

RawKeyIdentity::~RawKeyIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::array<std::uint8_t, 32> RawKeyIdentity::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), spki_.data() + sizeof kSpkiPrefix, 32);
  return out;
}

// Builds a fresh provider on every call and does not use the installed default. The ALPN list is
// left for the caller to fill in.
dorv::Result<TlsClientConfig> device_spki(std::span<const std::uint8_t, 32> device_key,
                                          std::shared_ptr<const RawKeyIdentity> identity) {
  DORV_TRY_AS(auto provider, CryptoProvider::create());
  TlsClientConfig config;
  config.verifier = std::make_shared<const PinnedDeviceKey>(ed25519_spki(device_key), provider);
  config.provider = std::move(provider);
  config.identity = std::move(identity);
  return config;
}

dorv::Result<void> configure_client_session(const TlsClientConfig& config, gnutls_session_t session,
                                            const std::string& server_name) {
  // All three parts are dereferenced below, so a partly filled config is refused before the
  // session is touched.
  if (!config.provider || !config.verifier || !config.identity)
    return dorv::Error("the TLS client configuration is incomplete");
  // Each later step runs only while rc is not negative, so the error reported is that of the first
  // failing step.
  int rc = gnutls_priority_set(session, config.provider->priority());
  // GnuTLS keeps just the pointer to the credentials, so the identity has to live as long as the
  // session.
  if (rc >= 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.identity->credentials());
  if (rc >= 0 && !config.alpn.empty()) {
    // These entries point into config.alpn; GnuTLS copies the names during the call, so the vector
    // can go afterwards.
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : config.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0);
  }
  if (rc >= 0) rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  if (rc < 0) return dorv::Error("configuring the TLS session: " + tls_error_text(rc));
  // Without this the session would have no pin check, so the function reports success only after
  // attaching it.
  config.verifier->attach(session);
  return {};
}

}  // namespace dorv_turn
