// Shared by the device command tests: a lab relay process with a seed, a signed-in configuration
// in a temporary folder, and the real `dorv` run against both.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dorv/session/config.hpp"
#include "device_cache/device_cache.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"

namespace devices_test {

namespace fs = std::filesystem;

// One device record as the relay lists it; `extra` is spliced in as further members.
inline std::string device(const std::string& id, const std::string& name, const std::string& status = "enrolled",
                          const std::string& extra = "") {
  std::string out = R"({"id":")" + id + R"(","name":")" + name + R"(","status":")" + status + R"(")";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// `devices` holds finished records, `live` must be a whole JSON object, and `more` is bare members
// such as "policy":{…}. seed({}) gives {"devices":[],"live":{}}.
inline std::string seed(const std::vector<std::string>& devices, const std::string& live = "{}",
                        const std::string& more = "") {
  std::string list;
  for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
  std::string out = R"({"devices":[)" + list + R"(],"live":)" + live;
  if (!more.empty()) out += "," + more;
  return out + "}";
}

// The order of the members matters: the relay is built before the constructor body asks for its
// URL, and it is destroyed after the folder has been removed.
class Env {
 public:
  explicit Env(const std::string& seed_json, const std::string& script_json = "")
      : relay_(make_options(seed_json, script_json)) {
    char tmpl[] = "/tmp/dorv-devices-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    config_ = dir_ / "config.json";
    dorv_session::config::Config cfg;
    cfg.relay_url = relay_.url();
    cfg.api_token = "lab-token";
    auto saved = dorv_session::config::save(cfg, config_);
    if (!saved.ok()) throw std::runtime_error(saved.error().joined());
  }
  ~Env() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `dorv --config CONFIG args…` (CONFIG: this environment's configuration unless given).
  dorv_test::ProgramRun dorv(std::vector<std::string> args, const fs::path& config = {}) const {
    // `args` is a copy, so putting the option in front of the subcommand leaves the caller's list
    // alone.
    args.insert(args.begin(), {"--config", config.empty() ? config_.string() : config.string()});
    dorv_test::ProgramOptions o;
    // The cache and pin files are looked for directly in this folder by cache_path() and
    // pin_path(), so these variables and those two paths must change together.
    o.env["XDG_CONFIG_HOME"] = dir_.string();
    o.env["XDG_RUNTIME_DIR"] = dir_.string();
    o.env["HOME"] = dir_.string();
    o.env["NO_COLOR"] = "1";
    for (const char* v : {"DORV_RELAY", "DORV_API_TOKEN", "DORV_LOG", "RUST_LOG"}) o.env[v] = std::nullopt;
    return dorv_test::run_program(DORV_EXE, args, o);
  }

  // The logged requests with this method and path.
  std::vector<dorv_test::LoggedRequest> requests(const std::string& method, const std::string& path) const {
    // The log spans every run made in this environment, so counts add up from one dorv() call to
    // the next.
    std::vector<dorv_test::LoggedRequest> out;
    for (auto& r : relay_.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  std::size_t list_requests() const { return requests("GET", "/api/devices").size(); }

  const fs::path& dir() const { return dir_; }
  const fs::path& config() const { return config_; }
  fs::path cache_path() const { return dir_ / "device-cache.json"; }
  fs::path pin_path() const { return dir_ / "known_devices.json"; }
  std::string url() const { return relay_.url(); }
  dorv_test::LabRelay& relay() { return relay_; }

  dorv_cli::device_cache::DeviceMap cached() const {
    auto file = dorv_cli::device_cache::load(cache_path());
    auto it = file.relays.find(url());
    return it == file.relays.end() ? dorv_cli::device_cache::DeviceMap{} : it->second;
  }

 private:
  // Static because it runs in the initializer list, before any member exists.
  static dorv_test::LabRelayOptions make_options(const std::string& seed_json, const std::string& script_json) {
    dorv_test::LabRelayOptions o;
    o.seed_json = seed_json;
    o.script_json = script_json;
    return o;
  }
  dorv_test::LabRelay relay_;
  fs::path dir_;
  fs::path config_;
};

}  // namespace devices_test
