#include "support/watched_child.hpp"

namespace dorv_test {

namespace {

std::map<std::string, std::string> set_part(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env)
    if (!v.empty()) out[k] = v;
  return out;
}

std::vector<std::string> unset_part(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out = {"DORV_LOG"};
  for (const auto& [k, v] : env)
    if (v.empty()) out.push_back(k);
  return out;
}

}  // namespace

WatchedChild::WatchedChild(std::vector<std::string> args, const std::map<std::string, std::string>& env)
    : OutputChild(std::move(args), set_part(env), true, unset_part(env)) {}

}  // namespace dorv_test
