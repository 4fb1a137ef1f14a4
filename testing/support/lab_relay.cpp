/*
 * Gives tests an HTTP relay, the temporary files around it and certificates for TLS. LabRelay
 * starts a Python server as a child, learns its port from the first line of its output, and
 * afterwards reads what it did from a log file. The query methods read that file afresh on each
 * call, so they see the log as it stands. make_test_pki runs openssl to make a root and a server
 * certificate signed by it.
 */
#include "lab_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dorv/common/json.hpp"
#include "dorv/platform/spawn.hpp"

#if !defined(DORV_SOURCE_DIR) || !defined(DORV_BINARY_DIR)
#error "DORV_SOURCE_DIR and DORV_BINARY_DIR must name the source and build trees"
#endif

namespace dorv_test {
namespace {

std::string make_temp_dir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return buf.data();
}

// Starts argv[0] (looked up in PATH) with standard output on a pipe when `with_stdout` is set
// (else on /dev/null) and standard error appended to `stderr_path`. A crashed test leaves no
// child behind.
dorv::platform::Child spawn(const std::vector<std::string>& argv, bool with_stdout, const std::string& stderr_path) {
  dorv::platform::SpawnOptions o;
  o.out = with_stdout ? dorv::platform::ChildIo::pipe : dorv::platform::ChildIo::null;
  if (!stderr_path.empty()) {
    o.err = dorv::platform::ChildIo::file;
    o.err_file = stderr_path;
    o.append_files = true;
  }
  o.end_with_parent = true;
  auto child = dorv::platform::spawn_child(argv, o);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// argv needs at least two entries, as the message names both. The error file is appended to, so
// the message can also show output from earlier commands run with the same dir.
void run_checked(const std::vector<std::string>& argv, const std::string& dir) {
  std::string err = dir + "/openssl.err";
  if (spawn(argv, false, err).wait() != 0)
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + read_file(err));
}

// A missing member and one of another type both give an empty string.
std::string str_member(const dorv::json::Value& v, std::string_view name) {
  const auto* m = v.find(name);
  return m && m->type == dorv::json::Type::String ? m->str : std::string();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Never destroyed, so objects that still refer to it during static destruction can do so. The hint
// 1 tells asio to expect a single thread running it.
boost::asio::io_context& test_io_context() {
  static auto* io = new boost::asio::io_context(1);
  return *io;
}

// A file that can't be opened reads as empty, so log_lines() returns nothing before the log
// exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

LabRelay::LabRelay(LabRelayOptions options) {
  dir_ = make_temp_dir("dorv-lab-relay");
  log_path_ = dir_ + "/requests.jsonl";
  tls_ = !options.tls_cert.empty();
  // Port 0 makes the system choose a free port, which the relay prints and the loop below reads.
  std::vector<std::string> argv = {"python3", DORV_SOURCE_DIR "/lab/relay/relay.py",
                                   "--host",  "127.0.0.1",
                                   "--port",  "0",
                                   "--log",   log_path_};
  if (!options.seed_json.empty()) {
    write_file(dir_ + "/seed.json", options.seed_json);
    argv.insert(argv.end(), {"--seed", dir_ + "/seed.json"});
  }
  if (!options.script_json.empty()) {
    write_file(dir_ + "/script.json", options.script_json);
    argv.insert(argv.end(), {"--script", dir_ + "/script.json"});
  }
  if (tls_) argv.insert(argv.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
  if (!options.python_bridge)
    argv.insert(argv.end(), {"--ws-bridge", DORV_BINARY_DIR "/lab/relay/libdorv-lab-wsbridge.so"});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

  child_ = spawn(argv, true, dir_ + "/relay.err");
  const int fd = child_.stdout_fd();
  std::string line;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The port can arrive in pieces, 45 and then 123 with the newline, so text is collected until
  // the line is complete.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is computed afresh each round, which keeps the whole wait within about 15
    // seconds; it is tested before poll because a negative timeout would wait without limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(child_.release_stdout());
  int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) {
    // The destructor does not run when a constructor throws, so the child is stopped here.
    stop();
    throw std::runtime_error("the lab relay did not start: " + read_file(dir_ + "/relay.err"));
  }
  port_ = static_cast<std::uint16_t>(port);
}

LabRelay::~LabRelay() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void LabRelay::stop() {
  // The relay stops within its poll interval; a stuck one is killed after a few seconds.
  child_.stop(std::chrono::seconds(5));
}

// The relay listens on the IPv4 loopback address alone, so host must be a name or address that
// leads there.
std::string LabRelay::url(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

std::vector<std::string> LabRelay::log_lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(log_path_));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Rebuilds the requests in log order, passing over other events. Throws on a line that is not
// JSON. Absent text fields become empty, and a header name that repeats keeps its last value.
std::vector<LoggedRequest> LabRelay::requests() const {
  std::vector<LoggedRequest> out;
  for (const auto& line : log_lines()) {
    auto doc = dorv::json::parse(line);
    if (!doc) throw std::runtime_error("bad request log line: " + line);
    const auto& v = doc->root;
    if (str_member(v, "event") != "request") continue;
    LoggedRequest r;
    if (const auto* c = v.find("conn")) r.conn = static_cast<int>(c->u);
    r.method = str_member(v, "method");
    r.path = str_member(v, "path");
    r.auth = str_member(v, "auth");
    r.body = str_member(v, "body");
    if (const auto* s = v.find("scripted")) r.scripted = s->boolean_value;
    if (const auto* h = v.find("headers"))
      for (const auto& m : h->members) r.headers[m.name] = m.value.str;
    out.push_back(std::move(r));
  }
  return out;
}

// Matches the raw text, so it depends on the relay writing its JSON without a space after the
// colon.
int LabRelay::accepted_connections() const {
  int n = 0;
  for (const auto& line : log_lines())
    if (line.find("\"event\":\"accept\"") != std::string::npos) ++n;
  return n;
}

int LabRelay::tls_errors() const {
  int n = 0;
  for (const auto& line : log_lines())
    if (line.find("\"event\":\"tls_error\"") != std::string::npos) ++n;
  return n;
}

// dir receives the keys and certificates as well as the intermediate files. The order matters: the
// root and its key must exist before the server's request can be signed. A command that fails
// throws with openssl's output.
TestPki make_test_pki(const std::string& dir, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) {
  TestPki pki;
  pki.ca_path = dir + "/ca.pem";
  pki.cert_path = dir + "/server.pem";
  pki.key_path = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
  run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-keyout", ca_key, "-out", pki.ca_path, "-days", "2", "-subj",
               "/CN=dorv test root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"},
              dir);
  std::string san = "subjectAltName=";
  bool first = true;
  // first is shared by both loops: one name and one address give the DNS entry, a comma and the IP
  // entry, while addresses alone get no leading comma.
  for (const auto& n : dns_names) san += (first ? "" : ",") + ("DNS:" + n), first = false;
  for (const auto& ip : ip_addresses) san += (first ? "" : ",") + ("IP:" + ip), first = false;
  // The extensions go in through a file at signing time because openssl x509 does not copy them
  // from a request by default.
  write_file(ext, san + "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=serverAuth\n");
  run_checked({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", pki.key_path, "-out", csr, "-subj", "/CN=dorv test server"},
              dir);
  run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", pki.ca_path, "-CAkey", ca_key,
               "-CAcreateserial", "-out", pki.cert_path, "-days", "2", "-extfile", ext},
              dir);
  pki.ca_pem = read_file(pki.ca_path);
  return pki;
}

}  // namespace dorv_test
