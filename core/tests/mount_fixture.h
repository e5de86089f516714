// Real second file systems for the storage tests: the test's thread leaves for a private
// mount namespace of its own (once; nothing it mounts is seen outside it or survives it)
// and mounts tmpfs file systems on folders of its temporary directory. Needs root, as the
// test machines run. Only the thread that entered the namespace sees the mounts, so the
// code under test must run on it (or in a process it forks or spawns).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qb::core::fixture {

// True once this thread is in a mount namespace whose mounts propagate nowhere.
inline bool enter_private_mount_namespace() {
  thread_local bool inside = false;
  if (inside) return true;
  if (::unshare(CLONE_NEWNS) != 0) {
    ADD_FAILURE() << "unshare(CLONE_NEWNS): " << std::strerror(errno) << " (the storage tests need root)";
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "making / private: " << std::strerror(errno);
    return false;
  }
  inside = true;
  return true;
}

// A tmpfs on `where` (created) for the object's life.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::filesystem::path where) : where_(std::move(where)) {
    std::filesystem::create_directories(where_);
    ok_ = enter_private_mount_namespace() && ::mount("qb-test", where_.c_str(), "tmpfs", 0, "size=256m") == 0;
    if (!ok_) ADD_FAILURE() << "mount tmpfs on " << where_ << ": " << std::strerror(errno);
  }
  ~TmpfsMount() {
    if (ok_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return where_; }

 private:
  std::filesystem::path where_;
  bool ok_ = false;
};

}  // namespace qb::core::fixture
