// Whether a set of fetched update metadata may be believed, and what it says about one channel's
// release. Pure: the caller hands in the bytes, the trust anchor and the floors it persisted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/update/formats.hpp"
#include "dorv/update/keys.hpp"
#include "dorv/update/verify_error.hpp"

namespace dorv_update {

// The highest epochs accepted so far for one trust anchor.
struct Floors {
  std::uint64_t policy = 0;
  std::uint64_t manifest = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const Floors&, const Floors&) = default;
};

struct VerifiedChain {
  Root root;
  Timestamp timestamp;
  Manifest manifest;
  Floors floors;
};

struct VerifiedRelease {
  std::string version;
  std::string channel;
  // Base64 texts of the release keys that may sign this channel's files, in document order.
  std::vector<std::string> release_keys;
  Floors floors;
  ComponentMap components;  // empty when not installable
  bool installable = false;
};

// Enough distinct keys of `role`, allowed on `channel` and not excluded, signed `payload`; else
// NoTrustedKey (no such key at all) or Threshold.
Check count_role_signatures(const Root& root, SigningRole role, std::string_view channel,
                            const std::vector<Sig>& signatures, std::string_view payload,
                            const std::vector<std::string>& excluded_keyids);

// The chain alone. Raises each floor of `floors` as soon as its document passed its epoch check.
Verified<VerifiedChain> verify_chain(const std::vector<PublicKey>& root_keys, std::string_view root_file,
                                     std::string_view timestamp_file, std::string_view manifest_file,
                                     std::string_view channel, Floors& floors);

// The chain, then what the installers need. A withdrawn release or one below a minimum version
// is not an error: it comes back with `installable` false.
Verified<VerifiedRelease> verify_release(const std::vector<PublicKey>& root_keys, std::string_view root_file,
                                         std::string_view timestamp_file, std::string_view manifest_file,
                                         std::string_view channel, Floors& floors);

}  // namespace dorv_update
