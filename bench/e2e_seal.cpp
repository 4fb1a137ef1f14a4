// Throughput of sealing and opening 16 KiB end-to-end records on one core, and the CPU time of one
// end-to-end handshake (both sides in this thread, so the operator's own share is about half).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "dorv/turn/channel.hpp"
#include "dorv/turn/pinning.hpp"
#include "dorv/turn/tls_memory.hpp"

namespace {

using namespace dorv_turn;
using namespace dorv_turn::channel;

// Times three steps of the end-to-end channel in memory, with no socket between the sides: sealing
// a record, opening one, and a full handshake. The first two give each side the key directly, so
// they need no handshake. The handshake case makes two new sessions on each pass and carries their
// output across by hand until both fall silent. Identities and the crypto provider are made once,
// before the timed loop.
constexpr std::size_t kChunk = 16384;

std::array<std::uint8_t, 32> random_key() {
  (void)!sodium_init();
  std::array<std::uint8_t, 32> k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

void BM_Seal16K(benchmark::State& state) {
  const auto key = random_key();
  E2eSealer sealer{ChannelKey(key), 0, 1, 0};
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  for (auto _ : state) {
    auto rec = seal_record(sealer, kKindData, data);
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Seal16K);

void BM_Open16K(benchmark::State& state) {
  const auto key = random_key();
  E2eSealer sealer{ChannelKey(key), 0, 1, 0};
  // The opener gets the same key bytes as the sealer; with another key, the record sealed below
  // would not open.
  E2eOpener opener{ChannelKey(key), std::nullopt, 1, 0};
  std::vector<std::uint8_t> data(kChunk, 0x5a);
  auto rec = seal_record(sealer, kKindData, data).value();
  for (auto _ : state) {
    opener.last_accepted.reset();  // the same record (counter 0) opens again on a fresh opener
    auto opened = open_record(opener, rec);
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Open16K);

// The device's side, as the lab agent builds it, kept to what the handshake needs.
struct Device {
  std::shared_ptr<const CryptoProvider> provider;
  std::shared_ptr<const RawKeyIdentity> identity;
  std::shared_ptr<const PinnedDeviceKey> operator_pin;
  std::string alpn{"dorv/1"};
};

E2eHandshake start_device(const std::shared_ptr<Device>& d) {
  auto tls = MemoryTlsSession::create(GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS).value();
  gnutls_priority_set(tls.get(), d->provider->priority());
  // GnuTLS keeps only a pointer to the credentials, so the identity has to outlive the session. In
  // BM_Handshake the device is created before the loop and so lives past each session.
  gnutls_credentials_set(tls.get(), GNUTLS_CRD_CERTIFICATE, d->identity->credentials());
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(d->alpn.data()), static_cast<unsigned>(d->alpn.size())};
  // Mandatory ALPN makes the handshake fail when the client offers no matching protocol, instead
  // of going on without one.
  gnutls_alpn_set_protocols(tls.get(), &proto, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_certificate_server_set_request(tls.get(), GNUTLS_CERT_REQUIRE);
  d->operator_pin->attach(tls.get());
  return E2eHandshake(d, std::move(tls), Side::server);
}

void BM_Handshake(benchmark::State& state) {
  auto op = RawKeyIdentity::from_ed25519_seed(random_key()).value();
  auto dev_id = RawKeyIdentity::from_ed25519_seed(random_key()).value();
  auto device = std::make_shared<Device>();
  device->provider = CryptoProvider::create().value();
  device->identity = dev_id;
  // Each side is told the other's key in advance: the device pins the operator's public key here,
  // and the client is started with the device's.
  device->operator_pin = std::make_shared<const PinnedDeviceKey>(op->spki(), device->provider);
  const auto device_key = dev_id->public_key();

  for (auto _ : state) {
    auto client = start_e2e_client(device_key, op).value();
    auto server = start_device(device);
    // One round moves the client's bytes to the device and then the device's answer back, so a
    // reply travels in the same round as its cause. The loop ends early once neither side has
    // output; the bound of four sends a stalled handshake to the completeness check below.
    for (int round = 0; round < 4; ++round) {
      auto to_server = take_handshake_output(client).value();
      if (!to_server.empty() && !feed_handshake(server, to_server).ok()) state.SkipWithError("device failed");
      auto to_client = take_handshake_output(server).value();
      if (to_client.empty() && to_server.empty()) break;
      if (!to_client.empty() && !feed_handshake(client, to_client).ok()) state.SkipWithError("operator failed");
    }
    if (!client.complete || !server.complete) state.SkipWithError("handshake did not complete");
    // Deriving the channel sits inside the loop, so its cost is part of the handshake figure.
    auto ch = derive_channel(client, 1);
    benchmark::DoNotOptimize(ch);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
