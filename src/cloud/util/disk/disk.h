// Size of the disk volume that holds a path (statvfs) and its file-system type.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace zc::disk {

struct Info {
  uint64_t Total = 0;          // bytes
  uint64_t Free = 0;           // bytes free on the volume (not limited to the caller's quota)
  uint64_t Used = 0;           // Total - Free
  uint64_t TotalClusters = 0;  // fragments (the allocation unit) of the volume
  uint64_t FreeClusters = 0;
  std::string FsType;          // "ext4", "xfs", "tmpfs" ...; empty when it cannot be read
};

// What the volume reports.
struct VolumeStats {
  uint64_t fragment_size = 0;
  uint64_t blocks = 0;       // total fragments
  uint64_t free_blocks = 0;  // free fragments
};

// The information of the volume holding path. A path that does not exist gives its status
// error; a failing volume query is an error too (never a size of 0); a volume that reports more
// free than total bytes gives the "please run 'fsck'" error.
Result<Info> GetInfo(const std::string& path);

// The checks and arithmetic of GetInfo over given statistics.
Result<Info> InfoFromStats(const VolumeStats& stats, const std::string& path);

// The storage service's view: the total size in bytes, or GetInfo's error.
struct Storage {
  Result<uint64_t> GetTotalSizeInBytes(const std::string& path) const;
};

}  // namespace zc::disk
