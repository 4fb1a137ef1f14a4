/*
 * Gives device names stable addresses, using three maps in memory and a JSON file shared between
 * processes. Loading fills the maps through the same checks that a later merge uses, and lookups
 * read memory only. Assigning takes the lock, merges the file again, looks the name up once more,
 * and only then allocates and saves. The maps must change together, which is why additions go
 * through one helper.
 */
#include "net/address_table.hpp"

#include <chrono>
#include <system_error>

#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/session/files.hpp"

namespace dorv_cli::net {

namespace fs = std::filesystem;
namespace json = dorv::json;
using dorv_net::config::NetConfig;

namespace {

constexpr std::string_view kTarget = "dorv_cli::net";
// Room for about two million names; a larger file is treated as unreadable.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
// How long a process waits for another one's save before it saves without the lock.
constexpr auto kLockWait = std::chrono::seconds(2);
// Pause between two attempts while another process holds the lock.
constexpr auto kLockRetry = std::chrono::milliseconds(5);

// Expects a prefix from 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined; a prefix of 10 gives 0xFFC00000.
std::uint32_t mask_of(std::uint8_t prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

bool in_block(const NetConfig& cfg, std::uint32_t addr) {
  const std::uint32_t m = mask_of(cfg.prefix);
  return (addr & m) == (cfg.network.to_uint() & m);
}

// The caller must have checked that both name and address are new: emplace keeps an existing
// entry, so a duplicate would leave the maps disagreeing. "Box" and "box" may both be stored with
// their own addresses, and the key "box" then leads to "box".
void insert_pair(TableState& t, const std::string& name, std::uint32_t addr) {
  t.by_name.emplace(name, Ipv4(addr));
  t.by_ip.emplace(addr, name);
  const std::string key = name_key(name);
  auto it = t.by_key.find(key);
  // Of two spellings of one name the lower-case one (as the system writes it) answers.
  if (it == t.by_key.end())
    t.by_key.emplace(key, name);
  else if (name == key)
    it->second = name;
}

std::optional<std::string> read_file_text(const fs::path& path) {
  auto text = dorv_session::util::read_text_file(path, kMaxFileBytes);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// Only adds: pairs already in memory win over the file, and a file that can't be read or parsed
// changes nothing.
void merge_file(TableState& t) {
  auto text = read_file_text(t.path);
  if (!text) return;
  auto pairs = parse_table_file(*text);
  if (!pairs) return;
  for (auto& [name, addr] : *pairs) (void)add_loaded_pair(t, name, addr);
}

dorv::Result<void> save(const TableState& t) {
  fs::path tmp = t.path;
  // Turns net-ips.json into net-ips.json.tmp in the same folder, so the rename stays within one
  // file system.
  tmp.replace_extension(".json.tmp");
  DORV_TRY(dorv_session::util::write_file(tmp, table_file_text(t)));
  std::error_code ec;
  fs::rename(tmp, t.path, ec);
  if (ec) return dorv::os_error(ec.value());
  return {};
}

fs::path lock_path(const fs::path& table_path) {
  fs::path p = table_path;
  p.replace_extension(".lock");
  return p;
}

}  // namespace

std::string name_key(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::vector<std::pair<std::string, std::uint32_t>>> parse_table_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || doc->root.type != json::Type::Object) return std::nullopt;
  const json::Value* names = doc->root.find("names");
  if (!names || names->type != json::Type::Object) return std::nullopt;
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::map<std::string, std::size_t> seen;
  for (const json::Member& m : names->members) {
    const json::Value& v = m.value;
    // One bad value rejects the whole text. The range is checked before the cast below, which
    // would otherwise cut a large number down to a wrong address.
    if (v.type != json::Type::Number || v.number != json::NumberKind::Unsigned || v.u > 0xFFFFFFFFu)
      return std::nullopt;
    const auto addr = static_cast<std::uint32_t>(v.u);
    if (auto it = seen.find(m.name); it != seen.end()) {
      // A repeated name keeps its first position and takes the last value: a=1, b=2, a=3 gives
      // a=3, b=2. The map holds indexes because growing the vector would invalidate pointers.
      out[it->second].second = addr;
    } else {
      seen.emplace(m.name, out.size());
      out.emplace_back(m.name, addr);
    }
  }
  return out;
}

TableState empty_table(const NetConfig& config, fs::path path) {
  TableState t;
  t.config = config;
  t.path = std::move(path);
  t.next = config.first_device_addr.to_uint();
  return t;
}

bool add_loaded_pair(TableState& t, const std::string& name, std::uint32_t addr) {
  if (!in_block(t.config, addr) || dorv_net::config::is_reserved(t.config, Ipv4(addr))) return false;
  // The first pair to claim a name or an address keeps it, so file order decides between
  // conflicting entries.
  if (t.by_name.count(name) || t.by_ip.count(addr)) return false;
  insert_pair(t, name, addr);
  return true;
}

std::optional<Ipv4> lookup_address(const TableState& t, std::string_view name) {
  auto k = t.by_key.find(name_key(name));
  if (k == t.by_key.end()) return std::nullopt;
  return t.by_name.at(k->second);
}

// The key must have no address yet. The search only moves forward: if next is .10 and .10 is
// taken, .11 is handed out and next becomes .12. Addresses merged from the file later are skipped
// through by_ip.
std::optional<Ipv4> allocate_address(TableState& t, const std::string& key) {
  const std::uint64_t broadcast = t.config.broadcast_addr().to_uint();
  for (;;) {
    if (t.next > broadcast || t.next < t.config.first_device_addr.to_uint()) return std::nullopt;
    const std::uint32_t candidate = t.next;
    // `next` wraps to 0 past 255.255.255.255, which the check above then refuses for good.
    t.next = candidate + 1;
    if (dorv_net::config::is_reserved(t.config, Ipv4(candidate)) || t.by_ip.count(candidate)) continue;
    insert_pair(t, key, candidate);
    return Ipv4(candidate);
  }
}

std::string table_file_text(const TableState& t) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("names");
  w.begin_object();
  // The map is sorted by name, so equal tables give identical text whatever order the names were
  // added in.
  for (const auto& [name, addr] : t.by_name) {
    w.key(name);
    w.u64(addr.to_uint());
  }
  w.end_object();
  w.end_object();
  return out;
}

// Reads without taking the lock; assign_address merges the file again before it allocates.
TableState load_table(const NetConfig& config, fs::path path) {
  TableState t = empty_table(config, std::move(path));
  merge_file(t);
  return t;
}

boost::asio::awaitable<std::optional<Ipv4>> assign_address(TableState& t, std::string key, dorv::rt::Clock& clock) {
  // Declared outside the loop so that the lock is held until the coroutine ends, past the save.
  std::optional<dorv::platform::FileLock> lock;
  const auto give_up = clock.now() + kLockWait;
  for (;;) {
    bool busy = false;
    auto got = dorv::platform::FileLock::acquire(lock_path(t.path), busy);
    if (got.ok()) {
      lock.emplace(std::move(got).value());
      break;
    }
    // Only a busy lock is worth waiting for; any other error ends the loop at once.
    if (!busy || clock.now() >= give_up) {
      DORV_LOG_DEBUG(kTarget, "saving net-ips.json without its lock: {}", got.error().joined());
      break;
    }
    co_await clock.sleep_for(kLockRetry);
  }
  // What other processes saved since this one read the file.
  merge_file(t);
  // Must follow the merge, or a name another process has just saved would get a second address.
  // Nothing from the merge to the save suspends, so no other coroutine on this thread can change
  // the table in between.
  if (auto known = lookup_address(t, key)) co_return known;
  auto addr = allocate_address(t, key);
  if (!addr) co_return std::nullopt;
  if (auto saved = save(t); !saved.ok())
    DORV_LOG_DEBUG(kTarget, "could not save net-ips.json: {}", saved.error().joined());
  co_return addr;
}

}  // namespace dorv_cli::net
