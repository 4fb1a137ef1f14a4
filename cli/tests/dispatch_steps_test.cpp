// The dispatcher's own steps: configuration path, login relay and token, user@device, default
// local ports, the stdio host suffix and the closing lines of the self-update.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "main/dispatch.hpp"
#include "main/settings.hpp"

using namespace dorv::main;

namespace {

// Holds one environment variable at a chosen value for the life of the object. The environment
// belongs to the whole process, so the old state must come back at the end of the scope or later
// tests would see this one's paths.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // getenv returns a pointer into the environment, which the setenv below may overwrite, so the
    // old value is copied first. An empty old means the variable was not set, which differs from
    // set to "".
    if (const char* o = ::getenv(name.c_str())) old = o;
    // A null value removes the variable, so a test can rely on its absence whatever the machine
    // has set.
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(DispatchSteps, ConfigurationPath) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/tmp/xdg-a"), home("HOME", "/tmp/home-a");
    // The two directories differ, so the result shows that XDG_CONFIG_HOME wins over HOME.
    EXPECT_EQ(config_path_for(std::nullopt), "/tmp/xdg-a/dorv/config.json");
    EXPECT_EQ(config_path_for(std::filesystem::path("rel/c.json")), "rel/c.json");  // taken as is
    Paths p = paths_for(std::filesystem::path("/elsewhere/my.json"));
    // The state file sits beside the configuration file: my.json is dropped and its directory
    // kept.
    EXPECT_EQ(p.udp_state_path, "/elsewhere/udp-state.json");
    // A bare file name has no directory part, and the result then starts with "./".
    EXPECT_EQ(paths_for(std::filesystem::path("c.json")).udp_state_path, "./udp-state.json");
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr), home("HOME", "/tmp/home-b");
    EXPECT_EQ(config_path_for(std::nullopt), "/tmp/home-b/.config/dorv/config.json");
  }
}

TEST(DispatchSteps, LoginRelay) {
  // Blanks around the URL go first, then the slashes at the end, so "///  " disappears while
  // "/base" stays. Plain http passes for localhost, ::1 and 127.x.x.x addresses, not just
  // 127.0.0.1.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://relay.example.com", "https://relay.example.com"},
      {"  https://relay.example.com///  ", "https://relay.example.com"},
      {"https://relay.example.com/base/", "https://relay.example.com/base"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x"},
  };
  for (const auto& [given, normal] : accepted) {
    auto r = normalize_login_relay(given);
    ASSERT_TRUE(r.ok()) << given << ": " << r.error().message();
    EXPECT_EQ(*r, normal);
  }
  for (const char* no_scheme : {"relay.example.com", "HTTPS://relay.example.com", "ftp://x", ""}) {
    auto r = normalize_login_relay(no_scheme);
    ASSERT_FALSE(r.ok()) << no_scheme;
    EXPECT_EQ(r.error().message(), "relay must start with https:// (got '" + std::string(no_scheme) +
                                       "') — e.g. --relay " + std::string(settings::kRelayUrl));
  }
  // Plain http would carry the API token in the clear: only this machine may be reached that way.
  for (const char* remote : {"http://relay.example.com", "http://10.0.0.1:8080", "http://127.0.0.1.evil.com",
                             "http://127.0.0.1@evil.com", "http://[::2]", "http://localhost.evil.com",
                             "http://128.0.0.1", "http://127.0.0.1:80x"}) {
    auto r = normalize_login_relay(remote);
    ASSERT_FALSE(r.ok()) << remote;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind("relay must start with https://", 0), 0u);
    EXPECT_NE(r.error().message().find("use the relay's https:// address"), std::string::npos);
  }
  // Values with a space or a control character inside are refused before anything is saved.
  for (const char* spaced : {"https://relay.example.com/a b", "https://relay\x1b[2J.example.com",
                             "https://relay.example.com\x7f", "https://relay.example.com/\u00a0x"}) {
    auto r = normalize_login_relay(spaced);
    ASSERT_FALSE(r.ok()) << spaced;
    EXPECT_EQ(r.error().message().rfind("the relay URL holds a space or a control character", 0), 0u);
  }
  // The star opens the Result and what is left is an optional: a missing or blank token succeeds
  // with no value, it is not an error.
  EXPECT_FALSE(*normalize_login_token(std::nullopt));
  EXPECT_FALSE(*normalize_login_token(std::string("   ")));
  EXPECT_EQ(*normalize_login_token(std::string(" tok \n")), "tok");
  // Blanks at the ends are trimmed, but inside they are refused. In an HTTP header, "\r\nX: y"
  // would begin a header line of its own.
  for (const char* bad : {"sekret en", "sekret\r\nX: y", "sekret\t1", "sek\x1bret"}) {
    auto r = normalize_login_token(std::string(bad));
    ASSERT_FALSE(r.ok()) << bad;
    // Each bad value begins with "sek", so even the piece before the offending character would be
    // found here.
    EXPECT_EQ(r.error().message().find("sek"), std::string::npos);  // not echoed
  }
}

TEST(DispatchSteps, UserDeviceAndPorts) {
  using Split = std::pair<std::optional<std::string>, std::string>;
  // The split is at the first "@" and needs text on both sides; otherwise the whole word, "@"
  // included, is the device.
  EXPECT_EQ(split_user_device("pi@raspi5"), (Split{"pi", "raspi5"}));
  EXPECT_EQ(split_user_device("a@b@c"), (Split{"a", "b@c"}));
  EXPECT_EQ(split_user_device("@box"), (Split{std::nullopt, "@box"}));
  EXPECT_EQ(split_user_device("box@"), (Split{std::nullopt, "box@"}));
  EXPECT_EQ(split_user_device("box"), (Split{std::nullopt, "box"}));
  // Names are matched with case, so "VNC" gets the same 2222 as an unknown service.
  for (auto [service, port] : std::vector<std::pair<const char*, int>>{
           {"ssh", 2222}, {"rdp", 13389}, {"vnc", 15900}, {"http", 18080}, {"https", 18443},
           {"postgres", 15432}, {"redis", 16379}, {"VNC", 2222}, {"custom", 2222}})
    EXPECT_EQ(default_local_port(service), port) << service;

  const std::string d(settings::kDefaultDeviceDomain);
  EXPECT_EQ(strip_device_domain("box." + d), "box");
  EXPECT_EQ(strip_device_domain("box.other.test"), "box.other.test");
  EXPECT_EQ(strip_device_domain("box" + d), "box" + d);  // no dot: not the suffix
}

TEST(DispatchSteps, SelfUpdateClosing) {
  SelfUpdateOutcome up_to_date{SelfUpdateOutcome::Kind::UpToDate, "0.2.60", {}, {}};
  auto c1 = close_self_update(up_to_date);
  // Only the "latest signed" number comes from the outcome; the first one is supplied by the
  // program, so this text must follow it.
  EXPECT_EQ(c1.out_text, "dorv: up to date (v0.2.56 — latest signed: v0.2.60)\n");
  EXPECT_FALSE(c1.exit_status);
  EXPECT_FALSE(c1.error);

  SelfUpdateOutcome applied{SelfUpdateOutcome::Kind::Applied, "0.3.0", {"/usr/bin/dorv", "/usr/bin/dorv-tray"}, {}};
  EXPECT_EQ(close_self_update(applied).out_text, "dorv: updated 2 item(s) to v0.3.0 (signed release, verified)\n");
  // No updated path and one failure: the count of zero changes the wording, the failure goes to
  // the error text, and the status becomes 1.
  SelfUpdateOutcome partial{SelfUpdateOutcome::Kind::Applied, "0.3.0", {}, {{"/usr/bin/dorv-tray", "busy: locked"}}};
  auto c2 = close_self_update(partial);
  EXPECT_EQ(c2.out_text, "dorv: nothing was updated to v0.3.0 (see above)\n");
  EXPECT_EQ(c2.err_text, "dorv: NOT updated: /usr/bin/dorv-tray: busy: locked\n");
  EXPECT_EQ(c2.exit_status, 1);

  // A Refused anywhere in the chain wins over a NotApplicable.
  auto both = dorv::Error("bad sig", kRefused).context("wrapped", kNotApplicable).context("self-update");
  auto c3 = close_self_update(both);
  // The text runs from the outermost context to the innermost cause.
  EXPECT_EQ(c3.err_text, "dorv: update refused: self-update: wrapped: bad sig\n");
  EXPECT_EQ(c3.exit_status, 2);
  auto c4 = close_self_update(dorv::Error("setup install", kNotApplicable).context("self-update"));
  EXPECT_EQ(c4.err_text, "dorv: the signed self-update does not apply here: self-update: setup install\n");
  EXPECT_EQ(c4.exit_status, 3);
  auto c5 = close_self_update(dorv::Error("network down").context("fetching"));
  // An error of neither kind gets no status and no text here; it is handed back whole for the
  // caller to report.
  EXPECT_FALSE(c5.exit_status);
  ASSERT_TRUE(c5.error);
  EXPECT_EQ(c5.error->joined(), "fetching: network down");
  EXPECT_TRUE(c5.err_text.empty());

  EXPECT_TRUE(error_chain_has_type(both, kRefused));
  EXPECT_FALSE(error_chain_has_type(dorv::Error("x"), kRefused));
}
