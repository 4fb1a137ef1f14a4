#include "dorv/session/upgrade_seam.hpp"

namespace dorv_cli::operator_ {

std::optional<dorv::rt::Task<void>> start_path_upgrade(UpgradeSeam seam) {
  (void)seam;
  return std::nullopt;
}

}  // namespace dorv_cli::operator_
