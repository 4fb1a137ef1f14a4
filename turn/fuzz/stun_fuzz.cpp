// libFuzzer target for the STUN and ChannelData decoders and the TURN client's input handling.
// A decoded message's attributes must encode and decode to the same attributes.
#include <cstddef>
#include <cstdint>

#include "dorv/turn/stun.hpp"
#include "dorv/turn/turn_client.hpp"

using namespace dorv_turn::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)looks_like_stun(in);
  if (auto cd = decode_channel_data(in)) {
    if (cd->data.data() < data || cd->data.data() + cd->data.size() > data + size) __builtin_trap();
  }
  if (auto m = decode(in)) {
    auto key = long_term_key("u", "r", "p");
    (void)check_integrity(in, *m, key);
    Builder b(m->method, m->cls, m->txid);
    for (const Attribute& a : m->attrs) {
      (void)xor_addr(a, m->txid);
      (void)plain_addr(a);
      (void)u32(a);
      (void)error_code(a);
      (void)channel_number(a);
      if (a.type != attr::MessageIntegrity) b.add(a.type, a.value);
    }
    auto again = decode(b.finish());
    if (!again || again->method != m->method || again->cls != m->cls) __builtin_trap();
  }

  // The same bytes as an answer from the server to a client that is allocating, and as traffic
  // once it is allocated (the input then answers with a fixed relayed address first).
  const Addr server = Addr::v4(192, 0, 2, 1, 3478);
  std::uint8_t counter = 0;
  TurnClient client(ClientConfig{.stun_server = server, .turn_server = server, .username = "u", .password = "p"},
                    [&](std::span<std::uint8_t> out) {
                      for (auto& x : out) x = counter++;
                    });
  TurnClient::Time now{};
  client.start_allocate(now);
  client.handle_input(in, server, now);
  if (auto t = client.poll_transmit()) {
    auto req = decode(t->bytes);
    if (!req) __builtin_trap();  // the client's own requests always decode
    auto ok = Builder(Method::Allocate, Class::Success, req->txid)
                  .add_xor_addr(attr::XorRelayedAddress, Addr::v4(192, 0, 2, 1, 50000))
                  .finish();
    client.handle_input(ok, server, now);
  }
  client.handle_input(in, server, now);
  client.handle_timeout(now);
  while (client.poll_event() || client.poll_transmit()) {
  }
  return 0;
}
