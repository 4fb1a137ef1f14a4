/*
 * Downloads the three update documents over HTTP and keeps a small JSON file of floors between
 * runs. For the download, fetch_metadata builds one client, trims the base and goes through
 * metadata_request to fetch_file, where transport failures and statuses outside 200..299 become
 * errors. For the floors, load_floors and save_floors both read through read_floors_file, and
 * save_floors writes the whole map back under a temporary name before renaming it over the old
 * file.
 */
#include "update/update_fetch.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "dorv/common/json.hpp"

namespace dorv_cli::update {

namespace {

// The stored form of one entry. The strings in json_fields are the keys on disk, so renaming one
// makes existing files fail to parse, which load_floors answers with zero floors.
struct FloorsJson {
  std::uint64_t policy_epoch = 0;
  std::uint64_t manifest_epoch = 0;
  std::uint64_t timestamp_epoch = 0;
  static constexpr std::string_view json_name = "FloorsJson";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("policy_epoch", s.policy_epoch);
    f("manifest_epoch", s.manifest_epoch);
    f("timestamp_epoch", s.timestamp_epoch);
  }
};

// Largest floors file read back (it holds a few numbers per trust anchor).
constexpr std::uintmax_t kMaxFloorsBytes = 1024 * 1024;

// A missing file, an unknown size, a size over the limit and a read error all give nullopt. The
// size is checked before any content is loaded; exactly 1048576 bytes still passes.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFloorsBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Both failures become an empty map, so callers cannot tell an absent file from one that does not
// parse.
std::map<std::string, dorv_update::Floors> read_floors_file(const std::filesystem::path& path) {
  auto bytes = read_small_file(path);
  if (!bytes) return {};
  auto map = read_floors(*bytes);
  if (!map) return {};
  return std::move(map).value();
}

}  // namespace

std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Client and URL are taken by value because the coroutine can suspend at the send, and its own
// copies live until it finishes.
boost::asio::awaitable<dorv::Result<std::string>> fetch_file(std::shared_ptr<dorv_http::HttpClient> client, std::string url) {
  dorv_http::HttpRequest request;
  request.method = "GET";
  // Copied rather than moved: the URL is needed again for the error context after the request has
  // been given away.
  request.url = url;
  request.read_body = true;
  auto reply = co_await client->send(std::move(request));
  if (!reply) {
    dorv::Error e = std::move(reply).error();
    // A body that breaks off is reported as the transport's own error; one over the client's
    // limit is a refused GET.
    if (e.message().rfind("error reading response body", 0) == 0 && !e.has_kind(dorv_http::kBodyTooLarge)) co_return e;
    co_return std::move(e).context("GET " + url);
  }
  if (reply->status >= 300 && reply->status <= 399)
    co_return dorv::Error("HTTP status " + std::to_string(reply->status) +
                          ": a redirect, which is not followed — point the update source at the files themselves")
        .context("GET " + url);
  // Redirects are gone by now, so this catches statuses below 200 and from 400 up.
  if (reply->status < 200 || reply->status > 299)
    co_return dorv::Error("HTTP status " + std::to_string(reply->status)).context("GET " + url);
  co_return std::move(reply->body);
}

boost::asio::awaitable<dorv::Result<std::string>> metadata_request(const std::shared_ptr<dorv_http::HttpClient>& client,
                                                                   std::string base, std::string name) {
  std::string url = base + "/" + name;
  co_return co_await fetch_file(client, std::move(url));
}

boost::asio::awaitable<dorv::Result<MetadataSet>> fetch_metadata(std::string base_url) {
  auto client = dorv_http::HttpClient::build(dorv_http::HttpClientSettings{});
  if (!client) co_return std::move(client).error().context("http client");
  const std::string base = trim_base(base_url);
  MetadataSet set;
  // Each macro leaves the coroutine on an error, so a caller gets all three bodies or none.
  DORV_CO_TRY_AS(set.root, co_await metadata_request(*client, base, "root.json"));
  DORV_CO_TRY_AS(set.timestamp, co_await metadata_request(*client, base, "timestamp.json"));
  DORV_CO_TRY_AS(set.manifest, co_await metadata_request(*client, base, "manifest.json"));
  co_return set;
}

dorv::Result<std::map<std::string, dorv_update::Floors>> read_floors(std::string_view bytes) {
  using FileMap = std::map<std::string, FloorsJson>;
  DORV_TRY_AS(FileMap raw, dorv::json::from_str<FileMap>(bytes));
  std::map<std::string, dorv_update::Floors> out;
  // Floors is filled by position, so this order must match the order in which it declares its
  // members.
  for (const auto& [key, f] : raw) out.emplace(key, dorv_update::Floors{f.policy_epoch, f.manifest_epoch, f.timestamp_epoch});
  return out;
}

dorv_update::Floors load_floors(const std::filesystem::path& path, std::string_view key) {
  auto map = read_floors_file(path);
  auto it = map.find(std::string(key));
  return it == map.end() ? dorv_update::Floors{} : it->second;
}

dorv::Result<void> save_floors(const std::filesystem::path& path, std::string_view key,
                               const dorv_update::Floors& floors) {
  // The file is replaced as a whole, so the other keys survive only by being loaded here first.
  auto map = read_floors_file(path);
  map.insert_or_assign(std::string(key), floors);

  std::error_code ec;
  const auto folder = path.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return dorv::Error(ec.message()).context("create " + folder.string());
  }
  std::map<std::string, FloorsJson> out;
  for (const auto& [k, f] : map) out.emplace(k, FloorsJson{f.policy, f.manifest, f.timestamp});
  const std::string text = dorv::json::to_string_pretty(out);

  auto tmp = path;
  // The temporary file sits in the same folder as the target, so the rename stays within one file
  // system and does not have to copy.
  tmp.replace_extension("json.tmp");
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    if (!file) return dorv::Error("cannot open for writing").context("write " + tmp.string());
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so the check after it also sees a write that fails only at that
    // point, such as on a full disk. The rename must not come before this.
    file.close();
    if (!file) return dorv::Error("write failed").context("write " + tmp.string());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return dorv::Error(ec.message()).context("replace " + path.string());
  }
  return dorv::Ok{};
}

}  // namespace dorv_cli::update
