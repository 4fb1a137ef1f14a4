#include "dorv/platform/helper_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "dorv/platform/unix_socket.hpp"

namespace dorv::platform {

int open_helper_log(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !prepare_socket_dir(dir).ok()) return -1;
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace dorv::platform
