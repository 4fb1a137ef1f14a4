/*
 * Protects and unprotects QUIC short-header packets. Sending encrypts the payload with PacketAead,
 * then hides the packet number and the low bits of the first byte with a HeaderMask computed from
 * the fresh ciphertext; receiving undoes the mask first, because the nonce depends on the packet
 * number beneath it. AES-GCM runs through GnuTLS, while ChaCha20-Poly1305 and the header masks run
 * through OpenSSL. Both classes hold a keyed context that calls reuse under a mutex, so one object
 * can serve several threads, one call at a time.
 */
#include "dorv/turn/quic_protect.hpp"

#include <gnutls/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace dorv_turn::quic {

namespace {

const EVP_CIPHER* aead_cipher(PacketSuite s) {
  switch (s) {
    case PacketSuite::aes_128_gcm: return EVP_aes_128_gcm();
    case PacketSuite::aes_256_gcm: return EVP_aes_256_gcm();
    case PacketSuite::chacha20_poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// AES masks encrypt a single raw block, hence ECB; the ChaCha20 mask needs only the key stream, so
// it uses the cipher without Poly1305.
const EVP_CIPHER* mask_cipher(PacketSuite s) {
  switch (s) {
    case PacketSuite::aes_128_gcm: return EVP_aes_128_ecb();
    case PacketSuite::aes_256_gcm: return EVP_aes_256_ecb();
    case PacketSuite::chacha20_poly1305: return EVP_chacha20();
  }
  return nullptr;
}

// EVP calls take lengths as int, so a larger size would be mangled by the casts in seal and open.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::size_t key_length(PacketSuite suite) { return suite == PacketSuite::aes_128_gcm ? 16 : 32; }

// Runs each cipher's key setup once per process; concurrent callers wait in call_once until the
// first has finished. The contexts are thrown away and failures ignored, so a caller learns
// nothing about whether a cipher is available.
void prepare_packet_ciphers() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned char key[32]{};
    for (auto suite : {PacketSuite::aes_128_gcm, PacketSuite::aes_256_gcm, PacketSuite::chacha20_poly1305}) {
      for (const EVP_CIPHER* cipher : {aead_cipher(suite), mask_cipher(suite)}) {
        if (EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new()) {
          EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
          EVP_CIPHER_CTX_free(ctx);
        }
      }
    }
  });
}

void EvpCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Returns null if the key length doesn't match the suite or the library refuses the setup. The
// direction is fixed here: a sealing object refuses open, and an opening one refuses seal.
std::unique_ptr<PacketAead> PacketAead::create(PacketSuite suite, std::span<const std::uint8_t> key, bool sealing) {
  if (key.size() != key_length(suite)) return nullptr;
  std::unique_ptr<PacketAead> a(new PacketAead());
  a->suite_ = suite;
  a->sealing_ = sealing;
  if (suite != PacketSuite::chacha20_poly1305) {
    gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
    const auto alg = suite == PacketSuite::aes_128_gcm ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_AES_256_GCM;
    gnutls_aead_cipher_hd_t h = nullptr;
    if (gnutls_aead_cipher_init(&h, alg, &k) < 0) return nullptr;
    a->gnutls_ = h;
    return a;
  }
  a->ctx_.reset(EVP_CIPHER_CTX_new());
  // The order matters: the cipher must be chosen before its nonce length can be set, and the key
  // is loaded last. The nonce is left out because each packet brings its own.
  if (!a->ctx_ || EVP_CipherInit_ex(a->ctx_.get(), aead_cipher(suite), nullptr, nullptr, nullptr, sealing) != 1 ||
      EVP_CIPHER_CTX_ctrl(a->ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kPacketIv), nullptr) != 1 ||
      EVP_CipherInit_ex(a->ctx_.get(), nullptr, nullptr, key.data(), nullptr, sealing) != 1)
    return nullptr;
  return a;
}

PacketAead::~PacketAead() {
  if (gnutls_) gnutls_aead_cipher_deinit(gnutls_);
}

// The out buffer needs plain.size() + kPacketTag bytes, since the tag is written straight after
// the ciphertext.
bool PacketAead::seal(std::uint8_t* out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad) {
  if (!sealing_ || nonce.size() != kPacketIv || !fits_int(plain.size()) || !fits_int(aad.size())) return false;
  std::lock_guard lock(mu_);
  if (gnutls_) {
    // On input n is the room in out, on return the bytes written.
    std::size_t n = plain.size() + kPacketTag;
    return gnutls_aead_cipher_encrypt(gnutls_, nonce.data(), nonce.size(), aad.data(), aad.size(), kPacketTag,
                                      plain.data(), plain.size(), out, &n) == 0 &&
           n == plain.size() + kPacketTag;
  }
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  // Null cipher and key keep those already loaded, so only the nonce changes. The update with a
  // null output feeds in the authenticated header.
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out + plain.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kPacketTag), out + plain.size()) == 1;
}

// The EVP path writes plain text before the final call checks the tag, so the contents of out
// count only when this returns true.
bool PacketAead::open(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad) {
  if (sealing_ || nonce.size() != kPacketIv || sealed.size() < kPacketTag || !fits_int(sealed.size()) ||
      !fits_int(aad.size()))
    return false;
  std::lock_guard lock(mu_);
  const std::size_t n = sealed.size() - kPacketTag;
  if (gnutls_) {
    std::size_t m = n;
    return gnutls_aead_cipher_decrypt(gnutls_, nonce.data(), nonce.size(), aad.data(), aad.size(), kPacketTag,
                                      sealed.data(), sealed.size(), out, &m) == 0 &&
           m == n;
  }
  EVP_CIPHER_CTX* c = ctx_.get();
  // The tag is set before the data: `out` may be the sealed bytes themselves.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
  int len = 0;
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kPacketTag), tag) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) == 1 &&
         EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

std::unique_ptr<HeaderMask> HeaderMask::create(PacketSuite suite, std::span<const std::uint8_t> key) {
  if (key.size() != key_length(suite)) return nullptr;
  std::unique_ptr<HeaderMask> m(new HeaderMask());
  m->suite_ = suite;
  m->ctx_.reset(EVP_CIPHER_CTX_new());
  if (!m->ctx_ || EVP_EncryptInit_ex(m->ctx_.get(), mask_cipher(suite), nullptr, key.data(), nullptr) != 1) return nullptr;
  if (suite != PacketSuite::chacha20_poly1305) EVP_CIPHER_CTX_set_padding(m->ctx_.get(), 0);
  return m;
}

bool HeaderMask::mask(std::uint8_t* out, const std::uint8_t* sample) {
  std::lock_guard lock(mu_);
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  if (suite_ == PacketSuite::chacha20_poly1305) {
    // The sample is the block counter (four bytes, little-endian) and the nonce: exactly the
    // 16-byte IV OpenSSL's ChaCha20 takes. The mask is the key stream over zeros.
    static constexpr std::uint8_t zeros[kMaskSample] = {};
    // Loading the sample again restarts the key stream; without it the next mask would continue
    // the previous one.
    return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, sample) == 1 &&
           EVP_EncryptUpdate(c, out, &len, zeros, static_cast<int>(kMaskSample)) == 1;
  }
  // One AES block of the sample, in ECB: the context keeps no state between blocks.
  return EVP_EncryptUpdate(c, out, &len, sample, static_cast<int>(kMaskSample)) == 1 && len == kMaskSample;
}

// Seals each packet in place, with its header still unmasked on entry and room for the tag after
// the payload. It stops at the first failure, leaving earlier packets sealed and later ones
// untouched.
bool seal_packets(std::span<std::uint8_t> batch, std::span<const SealJob> jobs) {
  for (const auto& j : jobs) {
    // The sample starts four bytes after the packet number's first byte and takes 16; the
    // shortest packet the library writes leaves room for it.
    if (!j.aead || !j.mask || j.header < 2 || j.offset > batch.size() ||
        batch.size() - j.offset < j.header + j.payload + kPacketTag)
      return false;
    std::uint8_t* p = batch.data() + j.offset;
    // The low two bits hold the packet number's length minus one, so 2 means three bytes. They
    // must be read before the mask changes them.
    const std::size_t pn_len = static_cast<std::size_t>(p[0] & 0x03) + 1;
    // This wraps if the header is shorter than the packet number, but the next check tests the
    // header length before it uses the value.
    const std::size_t pn_at = j.header - pn_len;
    if ((p[0] & 0x80) || j.header < pn_len + 1 || pn_at + 4 + kMaskSample > j.header + j.payload + kPacketTag)
      return false;
    std::uint8_t* body = p + j.header;
    // Sealing comes before masking: the unmasked header is the authenticated data, and the sample
    // is taken from the ciphertext.
    if (!j.aead->seal(body, {body, j.payload}, j.nonce, {p, j.header})) return false;
    std::uint8_t mask[kMaskSample];
    if (!j.mask->mask(mask, p + pn_at + 4)) return false;
    p[0] ^= mask[0] & 0x1f;
    for (std::size_t i = 0; i < pn_len; ++i) p[pn_at + i] ^= mask[1 + i];
  }
  return true;
}

// Leaves d unmodified by building the unmasked header in out.header. The plain buffer needs room
// for the sealed length less the tag.
bool open_packet(std::span<const std::uint8_t> d, std::size_t dcid_len, const OpenKeys& keys, std::uint8_t* plain,
                 OpenedPacket& out) {
  // Cleared first so that a reused out doesn't look opened after an early return; other fields may
  // then be stale or half filled.
  out.opened = false;
  const std::size_t pn_at = 1 + dcid_len;
  // A short header (its fixed bit may be greased); room for the sample (which starts as if the
  // packet number took four bytes) and, after the longest header, a tag.
  if (!keys.aead || !keys.mask || dcid_len > 20 || d.size() < pn_at + 4 + kMaskSample ||
      d.size() < pn_at + 4 + kPacketTag || (d[0] & 0x80))
    return false;
  const std::uint8_t* sample = d.data() + pn_at + 4;
  if (!keys.mask->mask(out.mask.data(), sample)) return false;
  const std::uint8_t first = d[0] ^ (out.mask[0] & 0x1f);
  if (((first & 0x04) != 0) != keys.key_phase) return false;  // a key update: its connection decides
  const std::size_t pn_len = static_cast<std::size_t>(first & 0x03) + 1;
  const std::size_t header_len = pn_at + pn_len;
  out.header[0] = first;
  std::memcpy(out.header.data() + 1, d.data() + 1, dcid_len);
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    out.header[pn_at + i] = d[pn_at + i] ^ out.mask[1 + i];
    truncated = truncated << 8 | out.header[pn_at + i];
  }
  // The packet number nearest the one expected next, as a receiver decodes it.
  const std::uint64_t expected = keys.largest_pn + 1, win = std::uint64_t{1} << (8 * pn_len), half = win / 2;
  // Borrows the high bits from the expected number, then moves one window if that lands too far
  // away. With 1001 expected and one byte 0x05, 768 + 5 = 773 is over 128 behind, so it becomes
  // 1029. The extra conditions keep the result below 2^62 and stop it wrapping under zero.
  std::uint64_t pn = (expected & ~(win - 1)) | truncated;
  if (pn + half <= expected && pn < (std::uint64_t{1} << 62) - win)
    pn += win;
  else if (pn > expected + half && pn >= win)
    pn -= win;
  out.nonce = keys.iv;
  // XORs the number big-endian into the end of the IV: for 0x1234 the last byte takes 0x34 and the
  // one before it 0x12.
  for (std::size_t i = 0; i < 8; ++i) out.nonce[kPacketIv - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  out.sealed = d.data() + header_len;
  out.sealed_len = d.size() - header_len;
  if (!keys.aead->open(plain, {out.sealed, out.sealed_len}, out.nonce, {out.header.data(), header_len})) return false;
  // The sample and sealed pointers refer into d, so they last only as long as its buffer.
  out.sample = sample;
  out.mask_key = keys.mask.get();
  out.aead = keys.aead.get();
  out.header_len = header_len;
  out.plain = plain;
  out.opened = true;
  return true;
}

}  // namespace dorv_turn::quic
