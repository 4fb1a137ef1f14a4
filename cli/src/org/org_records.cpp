/*
 * Parses one custodian object from JSON text with the nesting depth limited to 128.
 */
#include "org/org_records.hpp"

namespace dorv_cli::org {

dorv::Result<Custodian> parse_custodian(std::string_view text) {
  dorv::json::ParseOptions options;
  options.max_depth = 128;
  return dorv::json::from_str<Custodian>(text, options);
}

}  // namespace dorv_cli::org
