#include "cloud/util/disk/disk.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zc::disk {
namespace {

// The type of the mount that holds path: the longest mount point that prefixes its real path.
std::string FsTypeOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  std::string real = resolved;
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (f == nullptr) return {};
  std::string best_dir, best_type;
  struct mntent ent;
  char buf[4096];
  while (::getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
    std::string dir = ent.mnt_dir;
    bool under = real == dir || dir == "/" || (real.starts_with(dir) && real.size() > dir.size() && real[dir.size()] == '/');
    if (under && dir.size() >= best_dir.size()) {
      best_dir = dir;
      best_type = ent.mnt_type;
    }
  }
  ::endmntent(f);
  return best_type;
}

}  // namespace

Result<Info> InfoFromStats(const VolumeStats& stats, const std::string& path) {
  uint64_t total = stats.blocks * stats.fragment_size;
  uint64_t free = stats.free_blocks * stats.fragment_size;
  if (free > total) {
    return Fail(NewError(fmt::format(
        "detected free space ({}) > total drive space ({}), fs corruption at ({}). please run 'fsck'", free, total, path)));
  }
  Info info;
  info.Total = total;
  info.Free = free;
  info.Used = total - free;
  info.TotalClusters = stats.blocks;
  info.FreeClusters = stats.free_blocks;
  return info;
}

Result<Info> GetInfo(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(NewError(fmt::format("stat {}: {}", path, std::strerror(errno))));
  }
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    return Fail(NewError(fmt::format("statvfs {}: {}", path, std::strerror(errno))));
  }
  auto info = InfoFromStats({vfs.f_frsize, vfs.f_blocks, vfs.f_bfree}, path);
  if (!info) return info;
  info->FsType = FsTypeOf(path);
  return info;
}

Result<uint64_t> Storage::GetTotalSizeInBytes(const std::string& path) const {
  auto info = GetInfo(path);
  if (!info) return Fail(info.error());
  return info->Total;
}

}  // namespace zc::disk
