#include "cloud/assets/assets.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zc::cloud::assets {
namespace {

const std::string kDH =
    "-----BEGIN DH PARAMETERS-----\nMIGHAoGBAP//////////yQ/aoiFowjTExmKLgNwc0SkCTgiKZ8x0Agu+pjsTmyJR\n-----END DH PARAMETERS-----\n";

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zc-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (auto n : AssetNames()) ::unsetenv(AssetPathSetting(n).c_str());
    ::setenv("ZARNEXCLOUD_ASSETS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZARNEXCLOUD_ASSETS_DIR");
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }
  std::filesystem::path dir_;
};

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST_F(Assets, LoadsDeploymentFilesCompressedOrPlain) {
  EXPECT_EQ(AssetNames(), (std::vector<std::string>{"dh.pem", "dsap.pem"}));
  EXPECT_EQ(AssetPathSetting("dh.pem"), "ZARNEXCLOUD_ASSET_DH_PEM_PATH");
  EXPECT_EQ(AssetPathSetting("dsap.pem"), "ZARNEXCLOUD_ASSET_DSAP_PEM_PATH");
  Write("dh.pem", Gzip(kDH));
  Write("dsap.pem", "plain PEM");
  EXPECT_EQ(Text(*Asset("dh.pem")), kDH);
  EXPECT_EQ(Text(*Asset("dsap.pem")), "plain PEM");
  // A per-asset setting names its own file, anywhere.
  std::ofstream(dir_ / "elsewhere.gz", std::ios::binary) << Gzip("dsa");
  ::setenv("ZARNEXCLOUD_ASSET_DSAP_PEM_PATH", (dir_ / "elsewhere.gz").c_str(), 1);
  EXPECT_EQ(Text(*Asset("dsap.pem")), "dsa");
  ::unsetenv("ZARNEXCLOUD_ASSET_DSAP_PEM_PATH");
  // File information is fixed.
  auto a = LoadAsset("dh.pem");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.name, "dh.pem");
  EXPECT_EQ(a->info.size, 0);
  EXPECT_EQ(a->info.mode, 0u);
  EXPECT_EQ(a->info.modTime.Unix(), 0);  // the epoch, not the zero time
  EXPECT_EQ(a->info.modTime.Nanosecond(), 0);
  EXPECT_FALSE(a->info.IsDir());
}

TEST_F(Assets, NamesAndErrors) {
  Write("dh.pem", kDH);
  EXPECT_EQ(Asset("dir\\..\\dh.pem").error().Message(), "Asset dir\\..\\dh.pem not found");
  EXPECT_EQ(Asset("nope.pem").error().Message(), "Asset nope.pem not found");
  // The two push certificates that nothing read are gone from the table.
  EXPECT_EQ(Asset("dev_apns.pem").error().Message(), "Asset dev_apns.pem not found");
  EXPECT_EQ(Asset("prod_apns.pem").error().Message(), "Asset prod_apns.pem not found");
  auto missing = Asset("dsap.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("Asset dsap.pem can't read by error: open ", 0), 0u) << missing.error().Message();
  Write("dsap.pem", Gzip("abc").substr(0, 12));  // gzip header, stream cut short
  auto broken = Asset("dsap.pem");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("Asset dsap.pem can't read by error: Read \"dsap.pem\": ", 0), 0u)
      << broken.error().Message();
  ::unsetenv("ZARNEXCLOUD_ASSETS_DIR");
  auto unset = Asset("dh.pem");
  ASSERT_FALSE(unset);
  EXPECT_NE(unset.error().Message().find("ZARNEXCLOUD_ASSET_DH_PEM_PATH"), std::string::npos);
}

TEST_F(Assets, APrivateKeyOthersMayReadIsLoadedWithAWarning) {
  const std::string dsa = "-----BEGIN DSA PRIVATE KEY-----\nMIIBuwIBAAKBgQD\n-----END DSA PRIVATE KEY-----\n";
  struct Case {
    std::string name, content;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"dsap.pem", dsa, 0644, true},
      {"dsap.pem", Gzip(dsa), 0640, true},  // group-readable counts; compressed files too
      {"dsap.pem", dsa, 0600, false},
      {"dh.pem", kDH, 0644, false},  // parameters are no secret
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
    Write(c.name, c.content);
    ::chmod((dir_ / c.name).c_str(), c.mode);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Asset(c.name));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string path = (dir_ / c.name).string();
    if (c.warned) {
      EXPECT_NE(out.find(R"("level":"warning")"), std::string::npos) << out;
      EXPECT_NE(out.find("private key file is readable by group or others: " + path), std::string::npos) << out;
      EXPECT_NE(out.find(R"("path":")" + path + "\""), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

}  // namespace
}  // namespace zc::cloud::assets
