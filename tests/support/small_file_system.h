// A small file system of its own (needs the right to mount; a test skips without it), unmounted at
// the end: a disk that fills.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace testsupport {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& where, const std::string& size) : where_(where) {
    std::filesystem::create_directory(where_);
    mounted_ = mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

}  // namespace testsupport
