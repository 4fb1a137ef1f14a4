/*
 * Writes the lock query's request body and reads the relay's reply through the records' own field
 * lists, with the nesting of a reply limited to 128 levels.
 */
#include "api/lock_query.hpp"

namespace dorv_cli::api::lock_query {

std::string serialize_query_body(const std::vector<Query>& queries) {
  std::string out;
  dorv::json::Writer w(out);
  w.begin_object();
  w.key("queries");
  dorv::json::Codec<std::vector<Query>>::write(w, queries);
  w.end_object();
  return out;
}

dorv::Result<Body> parse_body(std::string_view text) {
  dorv::json::ParseOptions options;
  options.max_depth = 128;
  return dorv::json::from_str<Body>(text, options);
}

}  // namespace dorv_cli::api::lock_query
