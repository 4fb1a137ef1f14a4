// The helper's only settings file, net-helper.json in the machine-wide program folder: which
// accounts besides administrators may bring the network up, and which device domains besides the
// default may get split DNS. Read once when the helper starts; it trusts its content, since only
// administrators can write there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_cli::nethelper {

struct HelperConfig {
  std::vector<std::uint32_t> allowed_uids;  // carried, never consulted
  std::vector<std::string> allowed_domains;
  std::vector<std::string> allowed_sids;
  static constexpr std::string_view json_name = "HelperConfig";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f.or_default("allowed_uids", s.allowed_uids);
    f.or_default("allowed_domains", s.allowed_domains);
    f.or_default("allowed_sids", s.allowed_sids);
  }
};

std::filesystem::path program_dir();
std::filesystem::path config_path();

// A missing file is the empty configuration; "reading {}" or "parsing {}" otherwise.
dorv::Result<HelperConfig> load_config(const std::filesystem::path& path);
dorv::Result<HelperConfig> parse_config(std::string_view text);

}  // namespace dorv_cli::nethelper
