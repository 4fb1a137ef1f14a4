/*
 * Makes a throwaway certificate authority by running the openssl program three times in a fresh
 * folder under /tmp: a self-signed authority, a server key with its signing request, then the
 * certificate the authority signs from that request. The last run reads files left by both earlier
 * ones, so it has to come after them, and a run that fails throws.
 */
#include "test_ca.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "dorv/platform/spawn.hpp"

namespace dorv_test {

TestCa::TestCa() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/dorv-ca-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  auto openssl = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "openssl");
    dorv::platform::SpawnOptions o;
    o.in = o.out = o.err = dorv::platform::ChildIo::null;
    // The openssl arguments name files without a folder; they land in dir_ because the child runs
    // there.
    o.cwd = dir_;
    auto child = dorv::platform::spawn_child(argv, o);
    if (!child.ok() || child->wait() != 0) throw std::runtime_error("openssl could not make the test CA");
  };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
           "/CN=dorv-test-ca", "-keyout", "ca.key", "-out", "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
           "-keyout", "server.key", "-out", "server.csr"});
  // The unnamed stream ends with this statement, which flushes and closes the file before openssl
  // reads it.
  std::ofstream(dir_ + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
           "-extfile", "ext.cnf", "-out", "server.crt"});
  std::filesystem::permissions(dir_ + "/server.key", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
}

TestCa::~TestCa() {
  // With an error_code a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestCa::ca_pem() const {
  std::ifstream in(dir_ + "/ca.crt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace dorv_test
