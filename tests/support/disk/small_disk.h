// A small tmpfs that a test mounts, fills up and frees again, for writes that fail for real
// (a full disk). Mounting needs the right to (root, as in CI); a test skips without it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace tolldesk::testing {

class SmallDisk {
 public:
  // A tmpfs of `bytes` mounted on `dir` (created); null with the reason in `why` when the
  // mount is refused.
  static std::unique_ptr<SmallDisk> Mount(const std::string& dir, size_t bytes, std::string* why) {
    std::filesystem::create_directories(dir);
    const std::string data = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) != 0) {
      *why = std::string("mount tmpfs: ") + std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<SmallDisk>(new SmallDisk(dir));
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Detached, so that a test that failed with a file still open does not leave the mount.
  ~SmallDisk() { umount2(dir_.c_str(), MNT_DETACH); }

  // Takes every byte left with a filler file; false when the file cannot be made.
  bool Fill() {
    const std::string chunk(4096, 'f');
    const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
    return true;
  }
  void Free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace tolldesk::testing
