// Getting the signed update documents from an update base URL, and the rollback floors this
// program keeps between runs (update-floors.json beside config.json, one entry per trust anchor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dorv/http/http_client.hpp"
#include "dorv/update/chain.hpp"
#include "dorv/common/error.hpp"

namespace dorv_cli::update {

// The bodies of root.json, timestamp.json and manifest.json, exactly as received.
struct MetadataSet {
  std::string root;
  std::string timestamp;
  std::string manifest;
};

// `base` without its trailing "/" characters.
std::string trim_base(std::string_view base);

// One GET: a transport failure, a status of 400..599 or a body over the client's 16 MiB gives
// "GET {url}" over the cause; a body that breaks off gives the transport error alone.
boost::asio::awaitable<dorv::Result<std::string>> fetch_file(std::shared_ptr<dorv_http::HttpClient> client, std::string url);
// `base` (already trimmed) + "/" + `name`.
boost::asio::awaitable<dorv::Result<std::string>> metadata_request(const std::shared_ptr<dorv_http::HttpClient>& client,
                                                                   std::string base, std::string name);
// The three files, in order, each after the previous one has arrived; the first failure ends it.
// The client is built for this fetch alone (10 s to connect, 30 s per request).
boost::asio::awaitable<dorv::Result<MetadataSet>> fetch_metadata(std::string base_url);

// The floors file's entries; a file that does not parse, or an entry without one of its three
// numbers, is an error.
dorv::Result<std::map<std::string, dorv_update::Floors>> read_floors(std::string_view bytes);
// The floors of `key`; zero floors whenever the file or the entry cannot be had.
dorv_update::Floors load_floors(const std::filesystem::path& path, std::string_view key);
// Stores the floors of `key`, keeping the other keys, through update-floors.json.tmp.
dorv::Result<void> save_floors(const std::filesystem::path& path, std::string_view key,
                               const dorv_update::Floors& floors);

}  // namespace dorv_cli::update
