// A throwaway OpenSSH server on 127.0.0.1 for tests that need a real one: a fresh host key and a
// fresh user key in its own folder, which lets only this user in with that key, no password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/platform/spawn.hpp"

namespace dorv_test {

class Sshd {
 public:
  // Keys, configuration and log go to `dir`, which must exist. Throws std::runtime_error when
  // sshd does not answer within a few seconds.
  explicit Sshd(const std::filesystem::path& dir);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& user_key() const { return user_key_; }
  // The ssh client options that let this user in with the user key and nothing else.
  std::vector<std::string> client_args() const;
  // The user name the key lets in.
  static std::string user();

 private:
  std::filesystem::path dir_, user_key_;
  std::uint16_t port_ = 0;
  dorv::platform::Child child_;
};

}  // namespace dorv_test
