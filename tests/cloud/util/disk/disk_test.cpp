/*
 * Checks the disk figures in two ways. The first two tests ask the running machine, so they
 * compare relations between the figures, a second statvfs call and error texts instead of fixed
 * sizes. The last one hands invented counts to InfoFromStats, which reaches the corruption branch
 * without needing a damaged disk.
 */
#include "cloud/util/disk/disk.h"

#include <sys/statvfs.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace zc::disk {
namespace {

TEST(Disk, InfoOfAnExistingDirectory) {
  auto dir = std::filesystem::temp_directory_path().string();
  auto info = GetInfo(dir);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_GT(info->Total, 0u);
  EXPECT_LE(info->Free, info->Total);
  EXPECT_EQ(info->Used, info->Total - info->Free);
  EXPECT_GT(info->TotalClusters, 0u);
  EXPECT_LE(info->FreeClusters, info->TotalClusters);
  EXPECT_FALSE(info->FsType.empty());
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  // f_blocks counts in units of f_frsize. f_bsize can be a different size, and multiplying by it
  // would give a wrong total.
  EXPECT_EQ(info->Total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_EQ(*Storage{}.GetTotalSizeInBytes(dir), info->Total);
  EXPECT_EQ(GetInfo("/proc")->FsType, "proc");
}

TEST(Disk, MissingPathIsAnErrorNotSizeZero) {
  auto r = Storage{}.GetTotalSizeInBytes("/no/such/path/here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stat /no/such/path/here: No such file or directory");
}

TEST(Disk, MoreFreeThanTotalAsksForFsck) {
  auto r = InfoFromStats({.fragment_size = 4096, .blocks = 10, .free_blocks = 11}, "/data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "detected free space (45056) > total drive space (40960), fs corruption at (/data). please run 'fsck'");
  // Used is (10 - 4) * 4096 = 24576 bytes.
  auto ok = InfoFromStats({.fragment_size = 4096, .blocks = 10, .free_blocks = 4}, "/data");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Used, 6u * 4096);
}

}  // namespace
}  // namespace zc::disk
