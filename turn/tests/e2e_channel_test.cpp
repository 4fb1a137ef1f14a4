// The end-to-end record channel against the lab agent's device side, in process: the handshake
// bytes are passed between the two sides exactly as the session would carry them.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dorv/turn/channel.hpp"
#include "dorv/turn/pinning.hpp"
#include "e2e_device.hpp"

namespace {

using namespace dorv_turn;
using namespace dorv_turn::channel;
using Bytes = std::vector<std::uint8_t>;

struct Key {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> pub{};
  std::shared_ptr<const RawKeyIdentity> identity;

  Key() {
    randombytes_buf(seed.data(), seed.size());
    auto id = RawKeyIdentity::from_ed25519_seed(seed);
    EXPECT_TRUE(id.ok());
    identity = *id;
    pub = identity->public_key();
  }
};

// Passes flights between the two sides until neither has anything to say. Returns the first
// error of either side, the operator's first.
struct Pair {
  Key op, dev;
  std::optional<E2eHandshake> client, server;

  void start(std::array<std::uint8_t, 32> pinned_device_key, std::array<std::uint8_t, 32> announced_operator_key,
             dorv_lab_agent::E2eDeviceOptions opts = {}) {
    auto c = start_e2e_client(pinned_device_key, op.identity);
    ASSERT_TRUE(c.ok()) << c.error().joined();
    client.emplace(std::move(c).value());
    auto s = dorv_lab_agent::start_e2e_device(dev.identity, announced_operator_key, std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().joined();
    server.emplace(std::move(s).value());
  }
  void start() { start(dev.pub, op.pub); }

  // {operator error, device error}; empty texts when that side saw none.
  std::pair<std::string, std::string> run() {
    std::string client_err, server_err;
    for (int round = 0; round < 10; ++round) {
      Bytes to_server = *take_handshake_output(*client);
      if (!to_server.empty() && server_err.empty()) {
        auto r = feed_handshake(*server, to_server);
        if (!r.ok()) server_err = r.error().joined();
      }
      Bytes to_client = *take_handshake_output(*server);
      if (to_client.empty() && to_server.empty()) break;
      if (!to_client.empty() && client_err.empty()) {
        auto r = feed_handshake(*client, to_client);
        if (!r.ok()) client_err = r.error().joined();
      }
    }
    return {client_err, server_err};
  }
};

std::pair<E2eSealer, E2eOpener> halves(const E2eHandshake& hs, std::uint16_t id) {
  auto ch = derive_channel(hs, id);
  EXPECT_TRUE(ch.ok()) << ch.error().joined();
  return std::move(ch).value().split();
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(E2eHandshakeTest, CompletesAndBothSidesDeriveTheSameKeysPerChannel) {
  Pair p;
  p.start();
  // The first output is the ClientHello: a TLS handshake record.
  Bytes hello = *take_handshake_output(*p.client);
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello[0], 0x16);
  ASSERT_TRUE(feed_handshake(*p.server, hello).ok());
  auto [ce, se] = p.run();
  ASSERT_EQ(ce, "");
  ASSERT_EQ(se, "");
  ASSERT_TRUE(p.client->complete);
  ASSERT_TRUE(p.server->complete);

  std::vector<E2eChannel> op_channels, dev_channels;
  for (std::uint16_t id : {0, 1, 2, 0xffff}) {
    auto a = derive_channel(*p.client, id);
    auto b = derive_channel(*p.server, id);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->send_dir, 0);
    EXPECT_EQ(a->recv_dir, 1);
    EXPECT_EQ(b->send_dir, 1);
    EXPECT_EQ(b->recv_dir, 0);
    EXPECT_TRUE(a->send_key.equals(b->recv_key)) << id;
    EXPECT_TRUE(a->recv_key.equals(b->send_key)) << id;
    EXPECT_FALSE(a->send_key.equals(a->recv_key)) << id;
    op_channels.push_back(std::move(a).value());
    dev_channels.push_back(std::move(b).value());
  }
  for (std::size_t i = 0; i < op_channels.size(); ++i)
    for (std::size_t j = i + 1; j < op_channels.size(); ++j) {
      EXPECT_FALSE(op_channels[i].send_key.equals(op_channels[j].send_key));
      EXPECT_FALSE(op_channels[i].recv_key.equals(op_channels[j].recv_key));
    }
  // Deriving the same id again gives the same keys.
  auto again = derive_channel(*p.client, 1);
  EXPECT_TRUE(again->send_key.equals(op_channels[1].send_key));

  // Records flow both ways on one channel.
  auto [op_seal, op_open] = halves(*p.client, 7);
  auto [dev_seal, dev_open] = halves(*p.server, 7);
  for (int i = 0; i < 3; ++i) {
    auto rec = seal_record(op_seal, kKindData, text_bytes("to the device " + std::to_string(i)));
    auto opened = open_record(dev_open, *rec);
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
    EXPECT_EQ(opened->kind, kKindData);
    EXPECT_EQ(opened->data, text_bytes("to the device " + std::to_string(i)));
  }
  auto end = seal_record(dev_seal, kKindEnd, {});
  auto opened = open_record(op_open, *end);
  ASSERT_TRUE(opened.ok()) << opened.error().joined();
  EXPECT_EQ(opened->kind, kKindEnd);
  EXPECT_TRUE(opened->data.empty());
}

TEST(E2eHandshakeTest, RefusalsOfKeysAndProtocols) {
  {
    // The device presents a key other than the pinned one.
    Pair p;
    Key other;
    p.start(other.pub, p.op.pub);
    auto [ce, se] = p.run();
    EXPECT_EQ(ce, "E2E handshake failed: " + tls_error_text(GNUTLS_E_CERTIFICATE_ERROR));
    EXPECT_FALSE(p.client->complete);
    // The operator answered with an alert, so the device does not wait for ever.
    EXPECT_NE(se, "");
  }
  {
    // The device refuses an operator key other than the one announced; in TLS 1.3 the operator
    // learns it from the device's alert after its own handshake has finished.
    Pair p;
    Key other;
    p.start(p.dev.pub, other.pub);
    auto [ce, se] = p.run();
    EXPECT_EQ(se, "E2E handshake failed: " + tls_error_text(GNUTLS_E_CERTIFICATE_ERROR));
    EXPECT_EQ(ce, "E2E handshake failed: " + tls_error_text(GNUTLS_E_FATAL_ALERT_RECEIVED) + " (" +
                      gnutls_alert_get_name(GNUTLS_A_BAD_CERTIFICATE) + ")");
  }
  {
    // An agent that completes the handshake without choosing "dorv/1".
    Pair p;
    p.start(p.dev.pub, p.op.pub, dorv_lab_agent::E2eDeviceOptions{.alpn = {}});
    auto [ce, se] = p.run();
    EXPECT_EQ(ce, "E2E handshake: the peer does not speak protocol dorv/1");
  }
  {
    // A client that offers no application protocol at all is refused by the device, although the
    // TLS library's mandatory setting alone would let its hello through.
    Key op, dev;
    auto config = device_spki(dev.pub, op.identity);
    ASSERT_TRUE(config.ok());
    auto shared = std::make_shared<const TlsClientConfig>(std::move(config).value());
    auto tls = MemoryTlsSession::create(GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS);
    ASSERT_TRUE(tls.ok());
    ASSERT_TRUE(configure_client_session(*shared, tls->get(), "dorv").ok());
    E2eHandshake bare(shared, std::move(tls).value(), Side::client);
    EXPECT_EQ(gnutls_handshake(bare.tls.get()), GNUTLS_E_AGAIN);
    auto server = dorv_lab_agent::start_e2e_device(dev.identity, op.pub);
    ASSERT_TRUE(server.ok());
    auto r = feed_handshake(*server, *take_handshake_output(bare));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().joined(), "E2E handshake failed: " + tls_error_text(GNUTLS_E_NO_APPLICATION_PROTOCOL));
  }
}

TEST(E2eHandshakeTest, FeedingNothingDoesNothing) {
  Pair p;
  p.start();
  EXPECT_TRUE(feed_handshake(*p.client, {}).ok());
  EXPECT_FALSE(p.client->complete);
  auto [ce, se] = p.run();
  ASSERT_EQ(ce + se, "");
  EXPECT_TRUE(feed_handshake(*p.client, {}).ok());
}

// A channel with fixed keys, for the record tests: the operator's sealer and the device's opener
// share one key, as after a real handshake.
struct FixedChannel {
  std::array<std::uint8_t, 32> key{};
  E2eSealer sealer;
  E2eOpener opener;
  explicit FixedChannel(std::uint16_t id = 1, std::uint8_t dir = 0) {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    sealer = E2eSealer{ChannelKey(key), 0, id, dir};
    opener = E2eOpener{ChannelKey(key), std::nullopt, id, dir};
  }
  Bytes seal(std::uint8_t kind, std::string_view data) {
    auto r = seal_record(sealer, kind, text_bytes(data));
    EXPECT_TRUE(r.ok());
    return *r;
  }
};

TEST(E2eRecordTest, ByteLayout) {
  EXPECT_EQ(record_aad(0x0102, 1, 0x0a0b0c0d0e0f1011),
            (std::array<std::uint8_t, 11>{0x01, 0x02, 0x01, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11}));

  FixedChannel ch(0x0102, 0);
  ch.sealer.send_counter = 0x0a0b0c0d0e0f1011;
  Bytes rec = ch.seal(kKindData, "hello");
  ASSERT_EQ(rec.size(), 25u + 5);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 8), (Bytes{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11}));
  EXPECT_EQ(ch.sealer.send_counter, 0x0a0b0c0d0e0f1012u);

  // Decrypt by hand: nonce = 4 zero bytes ‖ counter bytes, additional data = id ‖ dir ‖ counter,
  // ciphertext after the counter, tag last.
  std::uint8_t nonce[12] = {0, 0, 0, 0};
  std::memcpy(nonce + 4, rec.data(), 8);
  auto aad = record_aad(0x0102, 0, 0x0a0b0c0d0e0f1011);
  Bytes plain(6);
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, rec.data() + 8, 6,
                                                              rec.data() + rec.size() - 16, aad.data(), 11,
                                                              nonce, ch.key.data()),
            0);
  EXPECT_EQ(plain, (Bytes{1, 'h', 'e', 'l', 'l', 'o'}));

  // The end record carries no data: 25 bytes, the shortest valid record.
  FixedChannel fresh;
  Bytes end = fresh.seal(kKindEnd, "");
  ASSERT_EQ(end.size(), 25u);
  EXPECT_EQ(Bytes(end.begin(), end.begin() + 8), Bytes(8, 0));
  auto opened = open_record(fresh.opener, end);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->kind, kKindEnd);
  EXPECT_TRUE(opened->data.empty());

  // The last record one sealer can produce carries counter 2^64 - 2.
  FixedChannel last;
  last.sealer.send_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  Bytes final_rec = last.seal(kKindData, "x");
  EXPECT_EQ(Bytes(final_rec.begin(), final_rec.begin() + 8),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
}

// The data path's cipher and libsodium's are the same AEAD: a record sealed by either opens with the
// other, at the sizes the pumps send.
TEST(E2eRecordTest, RecordsCrossBetweenTheCipherAndLibsodium) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{16384}}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    FixedChannel ch(0x0203, 1);
    ch.sealer.send_counter = 41;
    auto sealed = seal_record(ch.sealer, kKindData, data);
    ASSERT_TRUE(sealed.ok());
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, sealed->data(), 8);
    const auto aad = record_aad(0x0203, 1, 41);
    Bytes plain(size + 1);
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed->data() + 8, size + 1,
                                                                sealed->data() + sealed->size() - 16, aad.data(),
                                                                aad.size(), nonce, ch.key.data()),
              0)
        << size;
    EXPECT_EQ(plain[0], kKindData);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin() + 1)) << size;

    // The other way: libsodium seals counter 0, the channel opens it.
    Bytes rec(kRecordOverhead + size);
    std::uint8_t zero_nonce[12] = {};
    rec[8] = kKindData;
    std::copy(data.begin(), data.end(), rec.begin() + 9);
    const auto aad0 = record_aad(0x0203, 1, 0);
    unsigned long long tag_len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(rec.data() + 8, rec.data() + 9 + size, &tag_len,
                                                                rec.data() + 8, size + 1, aad0.data(), aad0.size(),
                                                                nullptr, zero_nonce, ch.key.data()),
              0);
    auto opened = open_record(ch.opener, rec);
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
    EXPECT_EQ(opened->data, data) << size;
  }
}

// Sealing in a frame's buffer touches only the record; opening in place gives the data where they
// lie and leaves nothing readable of a record that fails.
TEST(E2eRecordTest, InPlaceSealingAndOpening) {
  constexpr std::size_t kHead = 5;
  const std::string text = "bytes read straight into the frame";
  Bytes frame(kHead + kRecordOverhead + text.size(), 0xEE);
  std::copy(text.begin(), text.end(), frame.begin() + kHead + kRecordDataOffset);
  FixedChannel ch;
  std::span<std::uint8_t> record(frame.data() + kHead, frame.size() - kHead);
  ASSERT_TRUE(seal_in_place(ch.sealer, kKindData, record).ok());
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + kHead), Bytes(kHead, 0xEE));
  FixedChannel twin;
  EXPECT_EQ(Bytes(record.begin(), record.end()), twin.seal(kKindData, text));

  Bytes tampered(record.begin(), record.end());
  auto opened = open_in_place(ch.opener, record);
  ASSERT_TRUE(opened.ok()) << opened.error().joined();
  EXPECT_EQ(opened->kind, kKindData);
  EXPECT_EQ(opened->data.data(), record.data() + kRecordDataOffset);
  EXPECT_EQ(std::string(opened->data.begin(), opened->data.end()), text);

  tampered[12] ^= 1;
  FixedChannel fresh;
  auto refused = open_in_place(fresh.opener, tampered);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "record failed authentication");
  EXPECT_EQ(Bytes(tampered.begin() + 8, tampered.end() - 16), Bytes(text.size() + 1, 0));
  // A record too small to hold the counter, kind and tag is refused before anything is written.
  Bytes small(kRecordOverhead - 1);
  EXPECT_FALSE(seal_in_place(fresh.sealer, kKindData, small).ok());
  EXPECT_EQ(fresh.sealer.send_counter, 0u);
}

// Every error text of the channel, each produced from its own small setup.
TEST(E2eRecordTest, ErrorTexts) {
  struct Case {
    const char* what;
    std::string text;
    std::function<dorv::Error()> produce;
  };
  auto open_err = [](E2eOpener& o, const Bytes& rec) {
    auto r = open_record(o, rec);
    return r.ok() ? dorv::Error("(opened)") : r.error();
  };
  const Case cases[] = {
      {"short record", "record too short: 24 bytes",
       [&] {
         FixedChannel ch;
         Bytes rec = ch.seal(kKindEnd, "");
         rec.pop_back();
         return open_err(ch.opener, rec);
       }},
      {"replay", "replayed or reordered record (counter 0 <= 0)",
       [&] {
         FixedChannel ch;
         Bytes rec = ch.seal(kKindData, "a");
         EXPECT_TRUE(open_record(ch.opener, rec).ok());
         return open_err(ch.opener, rec);
       }},
      {"older record", "replayed or reordered record (counter 1 <= 2)",
       [&] {
         FixedChannel ch;
         Bytes r0 = ch.seal(kKindData, "a"), r1 = ch.seal(kKindData, "b"), r2 = ch.seal(kKindData, "c");
         EXPECT_TRUE(open_record(ch.opener, r0).ok());
         EXPECT_TRUE(open_record(ch.opener, r1).ok());
         EXPECT_TRUE(open_record(ch.opener, r2).ok());
         return open_err(ch.opener, r1);
       }},
      {"gap after a record", "missing records before counter 2 (expected counter 1)",
       [&] {
         FixedChannel ch;
         Bytes r0 = ch.seal(kKindData, "a");
         ch.seal(kKindData, "b");
         Bytes r2 = ch.seal(kKindData, "c");
         EXPECT_TRUE(open_record(ch.opener, r0).ok());
         return open_err(ch.opener, r2);
       }},
      {"first record missing", "missing records before counter 1 (expected counter 0)",
       [&] {
         FixedChannel ch;
         ch.seal(kKindData, "a");
         return open_err(ch.opener, ch.seal(kKindData, "b"));
       }},
      {"other channel id", "record failed authentication",
       [&] {
         FixedChannel one(1), two(2);
         return open_err(two.opener, one.seal(kKindData, "a"));
       }},
      {"own direction", "record failed authentication",
       [&] {
         FixedChannel ch(1, 0);
         ch.opener.recv_dir = 1;  // the operator's own opener expects records from the agent
         return open_err(ch.opener, ch.seal(kKindData, "a"));
       }},
      {"kind 0", "unknown record kind 0", [&] {
         FixedChannel ch;
         return open_err(ch.opener, ch.seal(0, "a"));
       }},
      {"kind 3", "unknown record kind 3", [&] {
         FixedChannel ch;
         return open_err(ch.opener, ch.seal(3, ""));
       }},
      {"exhausted counter", "record counter exhausted", [&] {
         FixedChannel ch;
         ch.sealer.send_counter = std::numeric_limits<std::uint64_t>::max();
         auto r = seal_record(ch.sealer, kKindData, text_bytes("a"));
         EXPECT_EQ(ch.sealer.send_counter, std::numeric_limits<std::uint64_t>::max());
         return r.ok() ? dorv::Error("(sealed)") : r.error();
       }},
      {"derive while handshaking", "the E2E channel is still handshaking", [&] {
         Pair p;
         p.start();
         auto r = derive_channel(*p.client, 1);
         return r.ok() ? dorv::Error("(derived)") : r.error();
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.produce().joined(), c.text) << c.what;
}

TEST(E2eRecordTest, EveryFlippedBitFailsAuthenticationAndLeavesTheOpenerUsable) {
  FixedChannel ch;
  Bytes genuine = ch.seal(kKindData, "abc");
  for (std::size_t bit = 0; bit < genuine.size() * 8; ++bit) {
    Bytes bad = genuine;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_record(ch.opener, bad);
    ASSERT_FALSE(r.ok()) << bit;
    EXPECT_EQ(r.error().joined(), "record failed authentication") << bit;
  }
  EXPECT_FALSE(ch.opener.last_accepted.has_value());
  auto r = open_record(ch.opener, genuine);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, text_bytes("abc"));

  // Lowering the counter to or below the last accepted one gives the replay text first.
  Bytes next = ch.seal(kKindData, "d");
  next[7] = 0;  // counter 1 -> 0
  EXPECT_EQ(open_record(ch.opener, next).error().joined(), "replayed or reordered record (counter 0 <= 0)");
}

TEST(E2eRecordTest, FailedOpensDoNotAdvanceTheOpener) {
  FixedChannel ch;
  Bytes r0 = ch.seal(kKindData, "a");
  Bytes r1 = ch.seal(kKindData, "b");
  Bytes r2 = ch.seal(kKindData, "c");
  ASSERT_TRUE(open_record(ch.opener, r0).ok());
  EXPECT_FALSE(open_record(ch.opener, r2).ok());  // gap
  Bytes tampered = r1;
  tampered[10] ^= 1;
  EXPECT_FALSE(open_record(ch.opener, tampered).ok());
  EXPECT_EQ(ch.opener.last_accepted, 0u);
  EXPECT_EQ(open_record(ch.opener, r1)->data, text_bytes("b"));
  EXPECT_EQ(open_record(ch.opener, r2)->data, text_bytes("c"));
  EXPECT_EQ(ch.opener.last_accepted, 2u);

  // An authentic record of an unknown kind is refused without consuming its counter.
  FixedChannel k;
  Bytes odd = k.seal(9, "");
  EXPECT_FALSE(open_record(k.opener, odd).ok());
  EXPECT_FALSE(k.opener.last_accepted.has_value());
}

std::string b64url(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TEST(E2eVouchTest, OnlyTheOrgsVouchPasses) {
  namespace pc = dorv_protocol::control;
  pc::KeySeed org_seed{}, other_seed{};
  org_seed.fill(1);
  other_seed.fill(2);
  const pc::VerifyingKey org = pc::public_key_from_seed(org_seed);
  std::array<std::uint8_t, 32> device_key{};
  device_key.fill(0x33);
  const std::string key_text = b64url(device_key);
  auto adopted_by = [&](const pc::KeySeed& seed) {
    auto sig = pc::sign_text(seed, pc::adopt_message("dev-1", key_text));
    return pc::DeviceVouch{pc::DeviceVouch::Adopted{b64url(sig)}};
  };

  auto ok = check_device_vouch(org, "dev-1", key_text, adopted_by(org_seed));
  ASSERT_TRUE(ok.ok()) << ok.error().joined();
  EXPECT_EQ(*ok, device_key);

  const pc::DeviceVouch foreign = adopted_by(other_seed);
  auto refused = check_device_vouch(org, "dev-1", key_text, foreign);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(), "the org did not vouch for this device key: " +
                                          pc::verify_device_vouch(org, "dev-1", key_text, foreign).error().message());
  // Another device's vouch does not cover this one.
  EXPECT_FALSE(check_device_vouch(org, "dev-2", key_text, adopted_by(org_seed)).ok());
}

}  // namespace
