/*
 * Turns a configuration path into a pipe name and a socket path. read_prefix and path_hash_input
 * reduce the path to a byte stream in which certain equivalent spellings come out equal, siphash13
 * hashes it, and pipe_name prints the hash in hexadecimal. socket_path then joins the file part of
 * that name to the runtime folder or the private one. Both ends must derive the same bytes to
 * meet, so a change to the stream or the hash moves the socket.
 */
#include "netctl/pipe_name.hpp"

#include <array>

namespace dorv_cli::netctl {

namespace {

// `b` must be 1 to 63 here and in rotr, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, unsigned b) { return (x << b) | (x >> (64 - b)); }
constexpr std::uint64_t rotr(std::uint64_t x, unsigned b) { return (x >> b) | (x << (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Takes at most 8 bytes, lowest first: 01 02 gives 0x0201, and n = 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length goes first so that the pairs "ab", "c" and "a", "bc" give different streams.
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Length of the run starting at `from` that ends at one of `stops` or the end.
std::size_t run_length(std::string_view p, std::size_t from, std::string_view stops) {
  // Without this, a start beyond the end would make the subtraction below wrap around.
  if (from >= p.size()) return 0;
  std::size_t end = p.find_first_of(stops, from);
  return (end == std::string_view::npos ? p.size() : end) - from;
}

struct Prefix {
  int kind = -1;  // -1: none
  std::size_t covered = 0;
};

// Matches the start of the path against the prefix forms and feeds the matched one.
Prefix read_prefix(std::string_view p, std::string& out) {
  // In recognising the double-backslash forms a '/' among the first eight bytes counts as '\'.
  auto sep_at = [&](std::size_t i) { return i < p.size() && (p[i] == '\\' || (i < 8 && p[i] == '/')); };
  if (sep_at(0) && sep_at(1)) {
    // Only real backslashes count here: `//?/C:/x` fails this test and is matched further down as
    // server `?` and share `C:`.
    bool verbatim = p.size() >= 4 && p.substr(0, 4) == "\\\\?\\";
    if (verbatim) {
      std::string_view rest = p.substr(4);
      if (rest.size() >= 4 && rest.substr(0, 3) == "UNC" && sep_at(7)) {
        std::size_t server_len = run_length(p, 8, "\\");
        std::string_view server = p.substr(8, server_len);
        std::size_t share_from = 8 + server_len + 1;
        std::string_view share;
        if (share_from <= p.size() && 8 + server_len < p.size())
          share = p.substr(share_from, run_length(p, share_from, "\\"));
        put_u64(out, 1);
        put_text(out, server);
        put_text(out, share);
        // For `\\?\UNC\srv\share\x` this is 8 + 3 + 1 + 5 = 17, which leaves `\x`. With no share,
        // a separator after the server is left for the component loop to skip.
        return {1, 8 + server_len + (share.empty() ? 0 : 1 + share.size())};
      }
      // The colon must be followed by a separator or the end; `\\?\C:x` is taken as the plain name
      // `C:x` instead.
      if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\' || rest[2] == '/')) {
        put_u64(out, 2);
        out.push_back(ascii_upper(rest[0]));
        return {2, 6};
      }
      std::string_view name = p.substr(4, run_length(p, 4, "\\"));
      put_u64(out, 0);
      put_text(out, name);
      return {0, 4 + name.size()};
    }
    if (p.size() >= 4 && p[2] == '.' && sep_at(3)) {
      std::string_view name = p.substr(4, run_length(p, 4, "\\/"));
      put_u64(out, 3);
      put_text(out, name);
      return {3, 4 + name.size()};
    }
    std::size_t server_len = run_length(p, 2, "\\/");
    std::size_t after_server = 2 + server_len;
    // Server and share must both be non-empty; otherwise, as with `\\srv`, there is no prefix and
    // the whole text is read as components.
    if (server_len > 0 && after_server < p.size()) {
      std::size_t share_len = run_length(p, after_server + 1, "\\/");
      if (share_len > 0) {
        put_u64(out, 4);
        put_text(out, p.substr(2, server_len));
        put_text(out, p.substr(after_server + 1, share_len));
        return {4, after_server + 1 + share_len};
      }
    }
    return {};
  }
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') {
    put_u64(out, 5);
    out.push_back(ascii_upper(p[0]));
    return {5, 2};
  }
  return {};
}

}  // namespace

std::uint64_t siphash(unsigned c, unsigned d, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(data.data() + i, 8);
    s.v3 ^= m;
    for (unsigned r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // This last word is hashed even when no bytes are left over: its top byte is the size modulo
  // 256, below it come the 0 to 7 remaining bytes. Eleven bytes give one full word, then 3 bytes
  // with 11 on top.
  std::uint64_t last = (static_cast<std::uint64_t>(data.size() & 0xff) << 56) |
                       load_le(data.data() + full, data.size() - full);
  s.v3 ^= last;
  for (unsigned r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (unsigned r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data) { return siphash(1, 3, 0, 0, data); }

std::string path_hash_input(std::string_view path) {
  std::string out;
  Prefix prefix = read_prefix(path, out);
  bool verbatim = prefix.kind == 0 || prefix.kind == 1 || prefix.kind == 2;
  std::string_view seps = verbatim ? std::string_view("\\") : std::string_view("\\/");
  std::string_view rest = path.substr(prefix.covered);
  std::uint64_t counter = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (seps.find(rest[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    std::size_t len = run_length(rest, i, seps);
    std::string_view component = rest.substr(i, len);
    bool after_separator = i > 0;
    i += len;
    // A "." is dropped only after a separator, so the leading one of `.\a` stays, while `C:\a\.\b`
    // gives just a and b. After a verbatim prefix it is an ordinary name and stays too.
    if (!verbatim && after_separator && component == ".") continue;
    out.append(component);
    // Components are appended without their lengths, so the counter keeps different splits apart:
    // `a\bc` and `ab\c` both give "abc", but their counters end as 0x9000000000000000 and
    // 0x6000000000000000.
    counter = rotr(counter + component.size(), 2);
  }
  put_u64(out, counter);
  return out;
}

std::uint64_t path_hash(std::string_view config_path) {
  std::string input = path_hash_input(config_path);
  return siphash13(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

std::string pipe_name(std::string_view config_path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t h = path_hash(config_path);
  std::string out = "\\\\.\\pipe\\dorv-netctl-";
  // Highest digit first, with leading zeros kept, so the name has a fixed length.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xf]);
  return out;
}

// The result is a view into the argument, which must outlive it; a name without the folder comes
// back whole.
std::string_view socket_file_name(std::string_view pipe_name) {
  constexpr std::string_view kFolder = "\\\\.\\pipe\\";
  if (pipe_name.substr(0, kFolder.size()) == kFolder) pipe_name.remove_prefix(kFolder.size());
  return pipe_name;
}

std::optional<std::string> private_socket_dir(std::optional<std::string_view> runtime_dir,
                                              std::uint32_t uid) {
  if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') return std::nullopt;
  return "/tmp/dorv-" + std::to_string(uid);
}

std::string socket_path(std::string_view pipe_name, std::optional<std::string_view> runtime_dir,
                        std::uint32_t uid) {
  std::string dir;
  if (auto priv = private_socket_dir(runtime_dir, uid)) {
    dir = std::move(*priv);
  } else {
    // No private folder means that runtime_dir holds an absolute path. `/run/x//` is trimmed to
    // `/run/x`; a lone `/` is kept and gets no second slash below.
    dir = std::string(*runtime_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  if (dir.back() != '/') dir += '/';
  dir.append(socket_file_name(pipe_name));
  return dir;
}

}  // namespace dorv_cli::netctl
