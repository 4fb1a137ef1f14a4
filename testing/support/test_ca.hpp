// A certificate authority made for one test run, with a server certificate for localhost and
// 127.0.0.1, in a temporary folder that goes with the object.
#pragma once

#include <string>

#include "ports.hpp"

namespace dorv_test {

class TestCa {
 public:
  // Throws std::runtime_error when openssl cannot make them.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_pem() const;  // the authority's certificate
  std::string cert_file() const { return dir_ + "/server.crt"; }
  std::string key_file() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

}  // namespace dorv_test
