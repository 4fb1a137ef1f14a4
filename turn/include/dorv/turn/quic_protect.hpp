// Packet protection of a connection's application (1-RTT) keys through OpenSSL EVP, beside the
// TLS library's own for the handshake's levels: per 1200-byte packet its AES-GCM and
// ChaCha20-Poly1305 cost less than the TLS library's (bench/bench_packet_protect).
//
// The QUIC library hands its crypto callbacks only the context handles it was given when a key
// was installed. The handles of these objects carry their lowest bit set (`own_handle`), which
// no handle of the TLS library's (a pointer from its allocator, aligned to at least eight)
// ever does: a callback tells the two apart from the handle alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace dorv_turn::quic {

enum class PacketSuite : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_poly1305 };

std::size_t key_length(PacketSuite suite);
inline constexpr std::size_t kPacketTag = 16;
inline constexpr std::size_t kPacketIv = 12;
inline constexpr std::size_t kMaskSample = 16;

struct EvpCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using EvpCtx = std::unique_ptr<evp_cipher_ctx_st, EvpCtxFree>;

// One direction's AEAD with its key fixed. Not for two threads at once.
class PacketAead {
 public:
  static std::unique_ptr<PacketAead> create(PacketSuite suite, std::span<const std::uint8_t> key, bool sealing);
  // Writes `plain.size() + kPacketTag` bytes to `out` (which may be `plain.data()`).
  bool seal(std::uint8_t* out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad);
  // `sealed` ends with the tag; writes `sealed.size() - kPacketTag` bytes to `out`.
  bool open(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad);
  PacketSuite suite() const { return suite_; }

 private:
  PacketAead() = default;
  EvpCtx ctx_;
  PacketSuite suite_{};
  bool sealing_ = false;
};

// The header protection mask of one direction (the key does not change with key updates).
class HeaderMask {
 public:
  static std::unique_ptr<HeaderMask> create(PacketSuite suite, std::span<const std::uint8_t> key);
  // Writes kMaskSample bytes to `out`; the first five are the mask.
  bool mask(std::uint8_t* out, const std::uint8_t* sample);

 private:
  HeaderMask() = default;
  EvpCtx ctx_;
  PacketSuite suite_{};
};

// The handle given to the QUIC library for one of these objects, and back.
template <class T>
void* own_handle(T* object) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(object) | 1);
}
template <class T>
T* own_object(void* handle) {
  const auto v = reinterpret_cast<std::uintptr_t>(handle);
  return (v & 1) ? reinterpret_cast<T*>(v & ~std::uintptr_t{1}) : nullptr;
}

}  // namespace dorv_turn::quic
