/*
 * Sets up and runs a private sshd for one test. The constructor makes the keys, authorizes the
 * user key, writes the configuration, starts the server and polls its port; the destructor stops
 * it. The order matters, since each step uses files or the port from the ones before.
 */
#include "sshd.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "lab_relay.hpp"
#include "run_program.hpp"

namespace dorv_test {

namespace fs = std::filesystem;

std::string Sshd::user() {
  auto r = run_program("/usr/bin/id", {"-un"});
  std::string u = r.out;
  while (!u.empty() && (u.back() == '\n' || u.back() == '\r')) u.pop_back();
  return u;
}

Sshd::Sshd(const fs::path& dir) : dir_(dir), user_key_(dir / "user_key") {
  for (const char* k : {"host_key", "user_key"}) {
    // The empty passphrase lets the server and the client load the keys without a prompt.
    if (run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir_ / k).string()}).status != 0)
      throw std::runtime_error("ssh-keygen could not make a key");
  }
  fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
  fs::permissions(dir_ / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
  std::error_code ec;
  // The error is ignored, as an ordinary user may not create folders there.
  fs::create_directories("/run/sshd", ec);  // its privilege-separation folder
  port_ = free_loopback_port();
  {
    // The inner block closes the stream, so the file is complete before sshd reads it.
    std::ofstream c(dir_ / "sshd_config");
    c << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << (dir_ / "host_key").string()
      << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
      << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
         "StrictModes no\nUsePAM no\nPidFile none\nSubsystem sftp internal-sftp\n";
  }
  dorv::platform::SpawnOptions o;
  o.in = o.out = dorv::platform::ChildIo::null;
  o.end_with_parent = true;
  // With -D sshd stays in the foreground, so `child_` is the server itself and not a parent that
  // exits at once.
  auto child = dorv::platform::spawn_child(
      {"/usr/sbin/sshd", "-D", "-E", (dir_ / "sshd.log").string(), "-f", (dir_ / "sshd_config").string()}, o);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  child_ = std::move(*child);
  // Up to 200 tries 25 ms apart, about 5 s; the zero wait notices an early exit without delay.
  for (int i = 0; i < 200 && !loopback_port_answers(port_); ++i) {
    if (child_.wait_for(std::chrono::milliseconds(0)))
      throw std::runtime_error("sshd ended at once; see " + (dir_ / "sshd.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Sshd::~Sshd() { child_.stop(); }

std::vector<std::string> Sshd::client_args() const {
  // Leaves out the user's own ssh configuration and agent keys, and makes ssh fail instead of
  // asking for a password.
  return {"-F", "/dev/null", "-i", user_key_.string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"};
}

}  // namespace dorv_test
