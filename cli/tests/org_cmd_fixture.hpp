// Shared pieces of the `org` command tests: an operator machine (its own configuration folder,
// HOME and host name) running the real program against the lab relay, device keys made here, and
// the relay seed of a small org.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/session/opkey.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"

namespace org_test {

namespace fs = std::filesystem;
namespace pc = dorv_protocol::control;

inline std::string b64(const std::uint8_t* p, std::size_t n) { return dorv_session::opkey::b64url(p, n); }

// A device (or operator) key pair with a fixed seed byte, as texts.
struct TestKey {
  pc::KeySeed seed{};
  std::string seed_text;
  std::string public_text;
  explicit TestKey(std::uint8_t fill) {
    seed.fill(fill);
    seed_text = b64(seed.data(), seed.size());
    const auto pk = pc::public_key_from_seed(seed);
    public_text = b64(pk.bytes.data(), pk.bytes.size());
  }
};

inline bool verifies(std::string_view key_text, std::string_view text, std::string_view sig_text) {
  auto key = pc::decode_verifying_key(key_text, "key");
  auto sig = pc::decode_signature(sig_text, "sig");
  return key.ok() && sig.ok() && pc::verify_signature(key.value(), text, sig.value());
}

struct Machine {
  dorv_test::TempDir dir{"dorv-orgcmd"};
  std::string host;

  Machine(const std::string& relay_url, std::string host_name = "laptop-a") : host(std::move(host_name)) {
    fs::create_directories(folder());
    dorv_test::write_file(config(), R"({"relay_url":")" + relay_url + R"(","api_token":"lab-token"})");
    // A key text that begins with "-" reads as an option on the command line (it needs "--" in
    // front); these tests pass keys as plain arguments, so this machine gets one that does not.
    while (operator_key().starts_with("-")) fs::remove(file("operator_key.json"));
  }
  std::string folder() const { return dir.path() + "/cfg"; }
  std::string config() const { return folder() + "/config.json"; }
  std::string file(const std::string& name) const { return folder() + "/" + name; }
  bool has(const std::string& name) const { return fs::exists(file(name)); }
  std::string read(const std::string& name) const { return dorv_test::read_file(file(name)); }

  dorv_test::ProgramRun run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--config", config()});
    dorv_test::ProgramOptions o;
    o.env = {{"HOME", dir.path()},       {"HOSTNAME", host},
             {"DORV_RELAY", std::nullopt}, {"DORV_API_TOKEN", std::nullopt},
             {"RUST_LOG", std::nullopt},  {"DORV_LOG", std::nullopt}};
    o.stdin_text = input;
    return dorv_test::run_program(DORV_EXE, args, o);
  }
  // This machine's operator key text (made on first use, as the program makes it).
  std::string operator_key() const {
    auto seed = dorv_session::opkey::load_or_create(config());
    if (!seed.ok()) throw std::runtime_error("operator key");
    return dorv_session::opkey::public_key_b64(*seed);
  }
  void pin(const std::string& relay_url, const std::string& device_id, const std::string& key) const {
    dorv_test::write_file(file("known_devices.json"),
                          R"({"devices": {")" + relay_url + R"(": {")" + device_id + R"(": ")" + key + R"("}}})");
  }
};

inline std::string device_json(const std::string& id, const std::string& name, const std::string& key,
                               const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","tags":[],"status":"active","agentVersion":"0.2.56","publicKey":")" +
         key + "\"" + extra + "}";
}

// A relay whose token is the owner's, with these devices (JSON objects) and further seed members.
// (The lab relay lets only "admin" use its admin routes, and only "owner" lock or unlock.)
inline dorv_test::LabRelayOptions org_seed(const std::vector<std::string>& devices, const std::string& extra = "",
                                           const std::string& role = "owner") {
  std::string list;
  for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
  dorv_test::LabRelayOptions o;
  o.seed_json = R"({"tokens":[{"token":"lab-token","role":")" + role + R"("}],"live":{},"devices":[)" + list + "]" + extra + "}";
  return o;
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace org_test
