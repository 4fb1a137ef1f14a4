// The cost of protecting one QUIC packet of a full 1200-byte datagram (1,162 bytes of payload
// under a 22-byte short header, a 16-byte tag): the AEAD seal and open plus the header mask, with
// the contexts the connection now installs for its application keys (OpenSSL EVP) beside the TLS
// library's (GnuTLS, as the QUIC library's own callbacks use it), for each suite.
//
//   build/bench/bench_packet_protect
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>

#include <array>
#include <vector>

#include "dorv/turn/quic_protect.hpp"

namespace {

using namespace dorv_turn::quic;

constexpr std::size_t kPayload = 1162, kHeader = 22;

// Each row ties one of our suites to two GnuTLS ciphers, because the library seals and masks
// through separate handles. The AES rows name CBC for the mask since one block under an all-zero
// IV comes out as the bare block cipher would give it; Library::mask relies on that.
struct Suite {
  PacketSuite own;
  gnutls_cipher_algorithm_t aead, mask;
};
// The benchmark argument indexes this table directly, so the row order must agree with the
// DenseRange(0, 2) registrations and the legend above them. A new row is only measured once those
// ranges grow.
constexpr Suite kSuites[] = {
    {PacketSuite::aes_128_gcm, GNUTLS_CIPHER_AES_128_GCM, GNUTLS_CIPHER_AES_128_CBC},
    {PacketSuite::aes_256_gcm, GNUTLS_CIPHER_AES_256_GCM, GNUTLS_CIPHER_AES_256_CBC},
    {PacketSuite::chacha20_poly1305, GNUTLS_CIPHER_CHACHA20_POLY1305, GNUTLS_CIPHER_CHACHA20_32},
};

// Serves as both the AEAD key and the mask key. A suite takes only the first key_length bytes, so
// AES-128 uses 1 to 16. It is not const because gnutls_datum_t holds a mutable pointer.
std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
std::array<std::uint8_t, kPacketIv> kNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

void BM_OwnSealAndMask(benchmark::State& state) {
  const Suite& s = kSuites[state.range(0)];
  const std::span<const std::uint8_t> key(kKey.data(), key_length(s.own));
  // Contexts are made before the loop so that only the per-packet work is timed. The last argument
  // picks the direction: true to seal, false to open.
  auto aead = PacketAead::create(s.own, key, true);
  auto hp = HeaderMask::create(s.own, key);
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kPacketTag, 0x5a);
  std::uint8_t mask[kMaskSample];
  for (auto _ : state) {
    // Seals in place: the ciphertext overwrites the payload and the tag fills the 16 bytes left
    // behind it. The next round then seals the previous ciphertext, which costs the same. The mask
    // has to come second because its sample, at offset 26, is taken from the ciphertext.
    if (!aead->seal(pkt.data() + kHeader, {pkt.data() + kHeader, kPayload}, kNonce, {pkt.data(), kHeader}) ||
        !hp->mask(mask, pkt.data() + kHeader + 4))
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(mask);
  }
  // One iteration is one packet, so the reported items per second are packets per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_OwnOpenAndMask(benchmark::State& state) {
  const Suite& s = kSuites[state.range(0)];
  const std::span<const std::uint8_t> key(kKey.data(), key_length(s.own));
  auto sealer = PacketAead::create(s.own, key, true);
  auto opener = PacketAead::create(s.own, key, false);
  auto hp = HeaderMask::create(s.own, key);
  // Opening writes to a separate buffer so that pkt stays sealed and the same ciphertext can be
  // opened again in each round.
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kPacketTag, 0x5a), out(pkt.size());
  sealer->seal(pkt.data() + kHeader, {pkt.data() + kHeader, kPayload}, kNonce, {pkt.data(), kHeader});
  std::uint8_t mask[kMaskSample];
  for (auto _ : state) {
    // The reverse of the sealing order: a receiver has to unmask the header before it can open the
    // packet. The input is 1162 + 16 = 1178 bytes, as the tag is read from its end.
    if (!hp->mask(mask, pkt.data() + kHeader + 4) ||
        !opener->open(out.data(), {pkt.data() + kHeader, kPayload + kPacketTag}, kNonce, {pkt.data(), kHeader}))
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// What the QUIC library's GnuTLS callbacks do per packet: an AEAD encrypt into a separate buffer
// and a one-block cipher call for the mask.
struct Library {
  // Both handles belong to this object and are released in the destructor, so it must not be
  // copied; the benchmarks keep it as a local.
  gnutls_aead_cipher_hd_t aead = nullptr;
  gnutls_cipher_hd_t hp = nullptr;
  explicit Library(const Suite& s) {
    const std::size_t n = key_length(s.own);
    gnutls_datum_t k{kKey.data(), static_cast<unsigned>(n)};
    gnutls_aead_cipher_init(&aead, s.aead, &k);
    // Only satisfies the init call: mask() sets the IV again before every encryption.
    std::array<std::uint8_t, 16> iv{};
    gnutls_datum_t v{iv.data(), static_cast<unsigned>(iv.size())};
    gnutls_cipher_init(&hp, s.mask, &k, &v);
  }
  ~Library() {
    gnutls_aead_cipher_deinit(aead);
    gnutls_cipher_deinit(hp);
  }
  // For ChaCha20 the 16-byte sample is the counter and nonce, and encrypting five zeros yields the
  // keystream itself; AES encrypts the sample as one block. So 5 or 16 bytes of out are written,
  // and chacha must match the suite this object was built with.
  bool mask(std::uint8_t* out, const std::uint8_t* sample, bool chacha) {
    static const std::uint8_t zeros[16] = {};
    if (chacha) {
      gnutls_cipher_set_iv(hp, const_cast<std::uint8_t*>(sample), 16);
      return gnutls_cipher_encrypt2(hp, zeros, 5, out, 5) == 0;
    }
    std::array<std::uint8_t, 16> iv{};
    // CBC carries the last ciphertext block into the next call, so without this reset the second
    // mask would depend on the first.
    gnutls_cipher_set_iv(hp, iv.data(), iv.size());
    return gnutls_cipher_encrypt2(hp, sample, 16, out, 16) == 0;
  }
};

void BM_LibrarySealAndMask(benchmark::State& state) {
  const Suite& s = kSuites[state.range(0)];
  Library lib(s);
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kPacketTag, 0x5a);
  std::uint8_t mask[kMaskSample];
  const bool chacha = s.own == PacketSuite::chacha20_poly1305;
  for (auto _ : state) {
    // In and out: GnuTLS reads the room available, 1178 bytes, and writes back the length used, so
    // it is set afresh for each packet.
    std::size_t n = kPayload + kPacketTag;
    if (gnutls_aead_cipher_encrypt(lib.aead, kNonce.data(), kNonce.size(), pkt.data(), kHeader, kPacketTag,
                                   pkt.data() + kHeader, kPayload, pkt.data() + kHeader, &n) != 0 ||
        !lib.mask(mask, pkt.data() + kHeader + 4, chacha))
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(mask);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LibraryOpenAndMask(benchmark::State& state) {
  const Suite& s = kSuites[state.range(0)];
  Library lib(s);
  std::vector<std::uint8_t> pkt(kHeader + kPayload + kPacketTag, 0x5a), out(pkt.size());
  std::size_t n = kPayload + kPacketTag;
  gnutls_aead_cipher_encrypt(lib.aead, kNonce.data(), kNonce.size(), pkt.data(), kHeader, kPacketTag,
                             pkt.data() + kHeader, kPayload, pkt.data() + kHeader, &n);
  std::uint8_t mask[kMaskSample];
  const bool chacha = s.own == PacketSuite::chacha20_poly1305;
  for (auto _ : state) {
    // Again in and out: the room for the plaintext, which is the 1178 sealed bytes less the
    // 16-byte tag.
    std::size_t m = kPayload;
    if (!lib.mask(mask, pkt.data() + kHeader + 4, chacha) ||
        gnutls_aead_cipher_decrypt(lib.aead, kNonce.data(), kNonce.size(), pkt.data(), kHeader, kPacketTag,
                                   pkt.data() + kHeader, kPayload + kPacketTag, out.data(), &m) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// 0: AES-128-GCM, 1: AES-256-GCM, 2: ChaCha20-Poly1305.
BENCHMARK(BM_LibrarySealAndMask)->DenseRange(0, 2);
BENCHMARK(BM_OwnSealAndMask)->DenseRange(0, 2);
BENCHMARK(BM_LibraryOpenAndMask)->DenseRange(0, 2);
BENCHMARK(BM_OwnOpenAndMask)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
