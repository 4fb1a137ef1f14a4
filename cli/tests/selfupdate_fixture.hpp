// Shared by the upgrade tests: a folder served over plain HTTP on loopback by a small Python
// server (with a log of the paths asked for), and signed metadata written into it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../update/tests/support/signed_metadata.hpp"
#include "dorv/platform/spawn.hpp"

namespace selfupdate_test {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the bytes are on file
// before the mode is set. The mode replaces the old one completely; by default only the owner can
// read and write, so a program file must be given kExec or the like.
inline void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// A file that cannot be opened reads as empty text, so comparing it with non-empty text also fails
// when the file is missing.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves `dir` at http://127.0.0.1:PORT; each request's path is appended to the log.
class FolderServer {
 public:
  // dir_ is declared before log_ and so is initialised first; log_ can be built from it once dir
  // has been moved. The log lies beside the folder, not in it, and is therefore not served.
  explicit FolderServer(fs::path dir) : dir_(std::move(dir)), log_(dir_.string() + ".requests.log") {
    // Port 0 lets the system pick a free port, which the script prints. The flush is needed
    // because Python buffers output to a pipe, and the constructor would wait for it forever.
    static const char* kScript = R"(
import functools, http.server, sys
folder, log = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_request(self, code="-", size="-"):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
    def log_message(self, fmt, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    fs::create_directories(dir_);
    dorv::platform::SpawnOptions o;
    o.out = dorv::platform::ChildIo::pipe;
    auto child = dorv::platform::spawn_child({"python3", "-c", kScript, dir_.string(), log_}, o);
    if (!child.ok()) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    // Reading blocks until the port line arrives, which is after the socket is bound, so url() can
    // be used as soon as the constructor returns. An empty line means that the child ended without
    // printing.
    const int out = child_.release_stdout();
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.empty()) throw std::runtime_error("the HTTP server did not start");
    port_ = std::stoi(line);
  }
  // The script serves without end, so the child has to be stopped here.
  ~FolderServer() { child_.stop(); }

  FolderServer(const FolderServer&) = delete;
  FolderServer& operator=(const FolderServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& dir() const { return dir_; }
  // "GET /root.json" lines, in order.
  std::vector<std::string> requests() const {
    // The log does not exist before the first request; that gives an empty list.
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The script opens the log anew for each request, so it can be emptied while the server runs.
  void clear_log() const { std::ofstream(log_, std::ios::trunc); }

  // Writes the fleet's three files.
  void publish(const update_test::Fleet& f) const {
    // The server reads from disk at each request, so the next run sees the new files. Release
    // files are not written here.
    write_file(dir_ / "root.json", f.root_file());
    write_file(dir_ / "timestamp.json", f.timestamp_file());
    write_file(dir_ / "manifest.json", f.manifest_file());
  }

 private:
  fs::path dir_;
  std::string log_;
  dorv::platform::Child child_;
  int port_ = 0;
};

}  // namespace selfupdate_test
