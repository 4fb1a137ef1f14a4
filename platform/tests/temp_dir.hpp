// A folder of the test's own under the system's temporary folder, removed with all it holds.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "dorv/platform/small_file.hpp"

namespace dorv_platform_test {

struct TempDir {
  std::filesystem::path dir;
  explicit TempDir(const std::string& prefix) {
    dir = std::filesystem::temp_directory_path() / (prefix + dorv::platform::writer_tag());
    std::filesystem::create_directories(dir);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace dorv_platform_test
