#include "dorv/turn/quic_protect.hpp"

#include <openssl/evp.h>

#include <climits>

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

const EVP_CIPHER* mask_cipher(PacketSuite s) {
  switch (s) {
    case PacketSuite::aes_128_gcm: return EVP_aes_128_ecb();
    case PacketSuite::aes_256_gcm: return EVP_aes_256_ecb();
    case PacketSuite::chacha20_poly1305: return EVP_chacha20();
  }
  return nullptr;
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::size_t key_length(PacketSuite suite) { return suite == PacketSuite::aes_128_gcm ? 16 : 32; }

void EvpCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

std::unique_ptr<PacketAead> PacketAead::create(PacketSuite suite, std::span<const std::uint8_t> key, bool sealing) {
  if (key.size() != key_length(suite)) return nullptr;
  std::unique_ptr<PacketAead> a(new PacketAead());
  a->suite_ = suite;
  a->sealing_ = sealing;
  a->ctx_.reset(EVP_CIPHER_CTX_new());
  if (!a->ctx_ || EVP_CipherInit_ex(a->ctx_.get(), aead_cipher(suite), nullptr, nullptr, nullptr, sealing) != 1 ||
      EVP_CIPHER_CTX_ctrl(a->ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kPacketIv), nullptr) != 1 ||
      EVP_CipherInit_ex(a->ctx_.get(), nullptr, nullptr, key.data(), nullptr, sealing) != 1)
    return nullptr;
  return a;
}

bool PacketAead::seal(std::uint8_t* out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad) {
  if (!sealing_ || nonce.size() != kPacketIv || !fits_int(plain.size()) || !fits_int(aad.size())) return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out + plain.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kPacketTag), out + plain.size()) == 1;
}

bool PacketAead::open(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad) {
  if (sealing_ || nonce.size() != kPacketIv || sealed.size() < kPacketTag || !fits_int(sealed.size()) ||
      !fits_int(aad.size()))
    return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  const std::size_t n = sealed.size() - kPacketTag;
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
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  if (suite_ == PacketSuite::chacha20_poly1305) {
    // The sample is the block counter (four bytes, little-endian) and the nonce: exactly the
    // 16-byte IV OpenSSL's ChaCha20 takes. The mask is the key stream over zeros.
    static constexpr std::uint8_t zeros[kMaskSample] = {};
    return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, sample) == 1 &&
           EVP_EncryptUpdate(c, out, &len, zeros, static_cast<int>(kMaskSample)) == 1;
  }
  // One AES block of the sample, in ECB: the context keeps no state between blocks.
  return EVP_EncryptUpdate(c, out, &len, sample, static_cast<int>(kMaskSample)) == 1 && len == kMaskSample;
}

}  // namespace dorv_turn::quic
