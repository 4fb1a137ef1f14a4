// Packet protection of a connection's application (1-RTT) keys in objects of the connection's own,
// beside the QUIC library's callbacks for the handshake's levels, so that packets can be sealed
// away from the connection's thread. Measured per 1200-byte packet (bench/bench_packet_protect):
// the AES-GCM AEADs go through GnuTLS's AEAD interface, a fifth cheaper there than OpenSSL EVP's
// (whose parameter lookups cost a tenth of each call); ChaCha20-Poly1305 and every header mask go
// through OpenSSL EVP, four times cheaper than GnuTLS's for ChaCha20.
//
// The QUIC library hands its crypto callbacks only the context handles it was given when a key
// was installed. The handles of these objects carry their lowest bit set (`own_handle`), which
// no handle of the TLS library's (a pointer from its allocator, aligned to at least eight)
// ever does: a callback tells the two apart from the handle alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;
struct api_aead_cipher_hd_st;

namespace dorv_turn::quic {

enum class PacketSuite : std::uint8_t { aes_128_gcm, aes_256_gcm, chacha20_poly1305 };

std::size_t key_length(PacketSuite suite);

// Makes OpenSSL set up the ciphers of every suite once (its first cipher lookup in a process costs
// about 2 ms): a long-running side calls it at start, so its first handshake does not pay it.
void prepare_packet_ciphers();
inline constexpr std::size_t kPacketTag = 16;
inline constexpr std::size_t kPacketIv = 12;
inline constexpr std::size_t kMaskSample = 16;

// Whether n bytes are equal, compared in place: the ids, nonces and headers compared once per
// packet are a few dozen bytes at most, where a call into the C library's compare costs more than
// the compare itself.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  for (; i < n; ++i) diff |= static_cast<std::uint64_t>(a[i] ^ b[i]);
  return diff == 0;
}

struct EvpCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using EvpCtx = std::unique_ptr<evp_cipher_ctx_st, EvpCtxFree>;

// One direction's AEAD with its key fixed. Safe to use from two threads (one at a time).
class PacketAead {
 public:
  static std::unique_ptr<PacketAead> create(PacketSuite suite, std::span<const std::uint8_t> key, bool sealing);
  ~PacketAead();
  PacketAead(const PacketAead&) = delete;
  PacketAead& operator=(const PacketAead&) = delete;
  // Writes `plain.size() + kPacketTag` bytes to `out` (which may be `plain.data()`).
  bool seal(std::uint8_t* out, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad);
  // `sealed` ends with the tag; writes `sealed.size() - kPacketTag` bytes to `out`.
  bool open(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad);
  PacketSuite suite() const { return suite_; }

 private:
  PacketAead() = default;
  std::mutex mu_;
  EvpCtx ctx_;                                   // ChaCha20-Poly1305
  api_aead_cipher_hd_st* gnutls_ = nullptr;      // AES-GCM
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
  std::mutex mu_;
  EvpCtx ctx_;
  PacketSuite suite_{};
};

// What the QUIC library's handles point at: a batch waiting for its sealer keeps the key it was
// written under alive after the library has let go of it (a key update).
struct AeadRef {
  std::shared_ptr<PacketAead> p;
  std::array<std::uint8_t, kPacketIv> iv{};  // of a receiving key: gives back each packet's number
  std::shared_ptr<PacketAead> twin{};  // of a receiving key: the same key for the opening thread
};
struct MaskRef {
  std::shared_ptr<HeaderMask> p;
  std::shared_ptr<HeaderMask> twin{};  // of a receiving key: the same key for the opening thread
};

// One application packet written into a batch with its payload still in the clear and its header
// unprotected, to be sealed before the batch leaves (see seal_packets).
struct SealJob {
  std::size_t offset = 0;      // of the packet's first byte in the batch
  std::size_t header = 0;      // the header's length, through the packet number
  std::size_t payload = 0;     // the plaintext's length; room for the tag follows it
  std::array<std::uint8_t, kPacketIv> nonce{};
  PacketAead* aead = nullptr;
  HeaderMask* mask = nullptr;
  // The keys stay alive through the first job of each run under them in a batch: copying a
  // shared pointer for every packet, and dropping it on the sealing thread, cost more than the
  // packet's copy into the batch.
  std::shared_ptr<PacketAead> keep_aead;
  std::shared_ptr<HeaderMask> keep_mask;
};

// Seals each packet `jobs` describe in place and protects its short header as the QUIC library
// would have. False when any of them fails or lies outside `batch`: that batch must not be sent.
bool seal_packets(std::span<std::uint8_t> batch, std::span<const SealJob> jobs);

// A connection's receive keys for application packets as it last used them (their twins), for
// opening the packets that follow away from the connection's thread (see open_packet).
struct OpenKeys {
  std::shared_ptr<PacketAead> aead;  // null: nothing to open with
  std::shared_ptr<HeaderMask> mask;
  std::array<std::uint8_t, kPacketIv> iv{};
  bool key_phase = false;
  std::uint64_t largest_pn = 0;  // of the packets opened with these keys
};

// The longest short header: the first byte, a connection id, a four-byte packet number.
inline constexpr std::size_t kMaxShortHeader = 1 + 20 + 4;

// One short-header packet opened ahead of its connection: everything the connection's own opening
// would compute, and what it would compute it from, so that the connection takes the result only
// when it would have opened the very same bytes with the very same key and nonce.
struct OpenedPacket {
  bool opened = false;
  const std::uint8_t* sample = nullptr;  // where the header mask was sampled
  const HeaderMask* mask_key = nullptr;
  std::array<std::uint8_t, kMaskSample> mask{};
  const PacketAead* aead = nullptr;
  std::array<std::uint8_t, kPacketIv> nonce{};
  std::array<std::uint8_t, kMaxShortHeader> header{};  // unprotected
  std::size_t header_len = 0;
  const std::uint8_t* sealed = nullptr;  // the payload and its tag, in the datagram
  std::size_t sealed_len = 0;
  const std::uint8_t* plain = nullptr;  // sealed_len - kPacketTag bytes
};

// Opens `datagram` when it is one short-header packet of the key phase of `keys`, its connection
// id `dcid_len` bytes long: the plaintext goes to `plain` (room for the datagram's size), the rest
// to `out`. The datagram itself is left as it was; false (and `out.opened` false) when it is not
// such a packet or does not open.
bool open_packet(std::span<const std::uint8_t> datagram, std::size_t dcid_len, const OpenKeys& keys,
                 std::uint8_t* plain, OpenedPacket& out);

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
