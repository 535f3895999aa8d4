#include "common/crypto/encryption.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zc::encryption {
namespace {

std::string Str(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string Unhex(std::string_view h) { return Str(*HexDecode(h)); }

// NIST SP 800-38A, F.3.13 and F.3.17 (CFB128-AES128 / AES256), first two blocks.
constexpr std::string_view kIV = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

TEST(Encryption, DecryptsNISTVectorsInHexForm) {
  struct Case {
    std::string key, cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"},
  };
  for (const auto& c : cases) {
    std::string value = std::string(kIV) + c.cipher;
    auto plain = AESCFBDecryptHexTextWithHexKey(c.key, value);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(HexEncode(AsBytes(*plain)), kPlain) << c.key.size();
    // Either letter case in key and value.
    std::string upper_key = c.key, upper_value = value;
    for (auto* s : {&upper_key, &upper_value}) std::transform(s->begin(), s->end(), s->begin(), ::toupper);
    EXPECT_EQ(*AESCFBDecryptHexTextWithHexKey(upper_key, upper_value), *plain);
  }
}

TEST(Encryption, ValueRoundTripsWithFreshIV) {
  const std::string key = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
  for (std::string text : {std::string(""), std::string("postgres://u:p@h/db?sslmode=disable"), std::string("пароль ✓ 😀")}) {
    auto a = AESCFBEncryptToHexTextWithHexKey(key, text);
    auto b = AESCFBEncryptToHexTextWithHexKey(key, text);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32 + 2 * text.size());
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);  // fresh IV each time
    EXPECT_EQ(*AESCFBDecryptHexTextWithHexKey(key, *a), text);
    EXPECT_EQ(*AESCFBDecryptHexTextWithHexKey(key, *b), text);
  }
}

TEST(Encryption, WrongKeyGivesOtherBytesOfSameLength) {
  auto value = *AESCFBEncryptToHexTextWithHexKey("00112233445566778899aabbccddeeff", "secretText");
  auto other = AESCFBDecryptHexTextWithHexKey("ffeeddccbbaa99887766554433221100", value);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 10u);
  EXPECT_NE(*other, "secretText");
}

TEST(Encryption, RejectsBadKeysAndValues) {
  const std::string good_value = std::string(kIV) + "3b3f";
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {std::string(30, 'a'), good_value, "crypto/aes: invalid key size 15"},
      {std::string(34, 'a'), good_value, "crypto/aes: invalid key size 17"},
      {std::string(40, 'a'), good_value, "crypto/aes: invalid key size 20"},
      {"", good_value, "crypto/aes: invalid key size 0"},
      {std::string(31, 'a'), good_value, "encoding/hex: odd length hex string"},
      {std::string(30, 'a') + "g1", good_value, "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(32, 'a'), good_value + "0", "encoding/hex: odd length hex string"},
      {std::string(32, 'a'), good_value + "0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(32, 'a'), std::string(30, '0'), "ciphertext is shorter than the AES block size"},
  };
  for (const auto& c : cases) {
    auto r = AESCFBDecryptHexTextWithHexKey(c.key, c.value);
    ASSERT_FALSE(r) << c.key << " " << c.value;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Exactly the IV decrypts to the empty text.
  EXPECT_EQ(*AESCFBDecryptHexTextWithHexKey(std::string(32, 'a'), std::string(32, '0')), "");
  for (int n : {32, 48, 64}) EXPECT_TRUE(AESCFBEncryptToHexTextWithHexKey(std::string(n, 'A'), "x")) << n;
  EXPECT_FALSE(AESCFBEncryptToHexTextWithHexKey(std::string(30, 'A'), "x"));
}

// Runs the openssl command line on the given input and returns its output.
std::string RunOpenSSL(const std::string& args, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() / ("zc-openssl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "in", out = dir / "out";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "openssl " + args + " -in " + in.string() + " -out " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  std::string result((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove_all(dir);
  return result;
}

TEST(Encryption, FormatMatchesOpenSSLCommandLine) {
  const std::string key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const std::string text = "postgres://zarnex:s3cr3t@db:5432/zc?sslmode=disable and more than one block";
  // Ours encrypts, openssl decrypts with the IV taken from the value.
  auto value = *AESCFBEncryptToHexTextWithHexKey(key, text);
  std::string iv = value.substr(0, 32);
  EXPECT_EQ(RunOpenSSL("enc -d -aes-256-cfb -K " + key + " -iv " + iv, Unhex(value.substr(32))), text);
  // openssl encrypts, ours decrypts the IV + ciphertext written as hex.
  std::string iv2 = "0f0e0d0c0b0a09080706050403020100";
  std::string cipher = RunOpenSSL("enc -aes-256-cfb -K " + key + " -iv " + iv2, text);
  EXPECT_EQ(cipher.size(), text.size());  // no padding
  EXPECT_EQ(*AESCFBDecryptHexTextWithHexKey(key, iv2 + HexEncode(AsBytes(cipher))), text);
}

TEST(Encryption, DecryptInPlaceReturnsViewBehindIV) {
  auto key = *HexDecode("2b7e151628aed2a6abf7158809cf4f3c");
  auto data = *HexDecode(std::string(kIV) + "3b3fd92eb72dad20333449f8e83cfb4a");
  auto plain = AESCFBDecrypt(key, data);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data(), data.data() + 16);
  EXPECT_EQ(HexEncode(*plain), kPlain.substr(0, 32));
  Bytes short_data(15);
  EXPECT_FALSE(AESCFBDecrypt(key, short_data));
}

class FileDecryption : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zc-enc-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  static void Write(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  std::filesystem::path dir_;
  const std::string key_ = "00112233445566778899AABBCCDDEEFF";
};

TEST_F(FileDecryption, DecryptsBinaryFormOwnerOnly) {
  std::string secret = R"({"type":"service_account","private_key":"..."})";
  auto sealed = *AESCFBEncrypt(*HexDecode(key_), AsBytes(secret));
  Write(Path("enc"), Str(sealed));
  ::umask(0);  // even with a permissive umask the plain file stays private
  ASSERT_FALSE(AESCFBDecryptFileWithHexKey(key_, Path("enc"), Path("plain")));
  ::umask(022);
  EXPECT_EQ(Read(Path("plain")), secret);
  struct stat st{};
  ASSERT_EQ(::stat(Path("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing, world-readable output is truncated and made private.
  Write(Path("old"), std::string(1000, 'x'));
  ::chmod(Path("old").c_str(), 0644);
  ASSERT_FALSE(AESCFBDecryptFileWithHexKey(key_, Path("enc"), Path("old")));
  EXPECT_EQ(Read(Path("old")), secret);
  ASSERT_EQ(::stat(Path("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link in the output's place is refused, not followed.
  Write(Path("target"), "untouched");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  auto linked = AESCFBDecryptFileWithHexKey(key_, Path("enc"), Path("link"));
  EXPECT_EQ(linked.Message(), "failed to create decrypted file; error: open " + Path("link") + ": is a symbolic link");
  EXPECT_EQ(Read(Path("target")), "untouched");

  // The hex text form is not the file form: it "decrypts" to other bytes without error.
  Write(Path("hexform"), HexEncode(sealed));
  ASSERT_FALSE(AESCFBDecryptFileWithHexKey(key_, Path("hexform"), Path("plain2")));
  EXPECT_NE(Read(Path("plain2")), secret);
}

TEST_F(FileDecryption, ReportsEachStep) {
  struct Case {
    std::string key, in, prefix;
  } cases[] = {
      {key_, Path("missing"), "failed to open encrypted file; error: "},
      {"zz", Path("small"), "failed to hex decode hex key; error: encoding/hex: invalid byte"},
      {key_, Path("tiny"), "failed to CFB decrypt data; error: "},
  };
  Write(Path("small"), std::string(20, 'a'));
  Write(Path("tiny"), "short");
  for (const auto& c : cases) {
    auto err = AESCFBDecryptFileWithHexKey(c.key, c.in, Path("out"));
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
  // An output path in a missing directory.
  Write(Path("ok"), std::string(20, 'a'));
  auto err = AESCFBDecryptFileWithHexKey(key_, Path("ok"), Path("nodir/out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to create decrypted file; error: ", 0), 0u);
}

TEST_F(FileDecryption, SizeLimitIsTwoToTheThirty) {
  // Sparse files: exactly 2^30 bytes is read, one more is refused.
  for (uint64_t size : {kMaxEncryptedFileSize + 1, kMaxEncryptedFileSize}) {
    std::filesystem::resize_file((Write(Path("big"), ""), Path("big")), size);
    auto err = AESCFBDecryptFileWithHexKey(key_, Path("big"), Path("big.out"));
    if (size > kMaxEncryptedFileSize) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "encrypt file size bigger than 1 GB");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(std::filesystem::file_size(Path("big.out")), size - 16);
    }
    std::filesystem::remove(Path("big.out"));
  }
}

TEST(Encryption, PrivateTempDirIsOwnerOnly) {
  auto dir = MakePrivateTempDir("zc-test-");
  ASSERT_TRUE(dir);
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove(*dir);
}

TEST(Encryption, VMSPasswordHash) {
  // Expected values computed independently (SHA-256 over UTF-16LE of salt + password, then
  // 10,000 more rounds, Base64).
  struct Case {
    std::string password, hash;
  } cases[] = {
      {"", "3eS+UBUkgHHQ7cHsSn8uI7Vjzffswcgs8eQ/dQBpxb0="},
      {"secret", "Rf/Im8LJ+g4+a/1f1iAVkVoTmnvNM9RRqzD+QgIexsY="},
      {"пароль😀", "PnrNZPMlgLF20jHhWvPTuV4LoO75SWG4rz/13gFHdRs="},
  };
  for (const auto& c : cases) {
    auto h = EncryptVMSPassword(c.password);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, c.hash) << c.password;
    EXPECT_EQ(h->size(), 44u);
  }
  // Many at once, in runs of every length around the lanes that go side by side: each hash is
  // its own password's, whatever shares its run.
  for (size_t n : {size_t{1}, kVMSPasswordLanes - 1, kVMSPasswordLanes, kVMSPasswordLanes + 1, 2 * kVMSPasswordLanes + 3}) {
    std::vector<std::string> plain;
    for (size_t i = 0; i < n; ++i) plain.push_back(cases[i % std::size(cases)].password + std::string(i / 3, 'x'));
    std::vector<std::string_view> views(plain.begin(), plain.end());
    std::vector<std::string> hashes(n);
    ASSERT_FALSE(EncryptVMSPasswords(views, hashes));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(hashes[i], *EncryptVMSPassword(plain[i])) << n << " " << i;
    if (n == 1) EXPECT_EQ(hashes[0], cases[0].hash);
  }
  std::vector<std::string> none;
  const std::string_view one[] = {"secret"};
  EXPECT_TRUE(EncryptVMSPasswords(one, none));
}

TEST(Encryption, GCMKnownVectorAndErrors) {
  // NIST GCM test case 2: zero key, zero 12-byte IV, 16 zero bytes.
  auto gcm = NewAESGCMFromHex(std::string(32, '0'));
  ASSERT_TRUE(gcm);
  Bytes nonce(12), plain(16);
  auto sealed = (*gcm)->Seal(nonce, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(*(*gcm)->Open(nonce, *sealed), plain);
  (*sealed)[3] ^= 1;
  auto bad = (*gcm)->Open(nonce, *sealed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cipher: message authentication failed");

  auto e1 = NewAESGCMFromHex("xyz");
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Message().rfind("failed to decode cipher secret: encoding/hex:", 0), 0u);
  auto e2 = NewAESGCMFromHex(std::string(30, '0'));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Message(), "failed to create new aes cipher: crypto/aes: invalid key size 15");
  EXPECT_EQ(e2.error().Causes().size(), 1u);
}

TEST(Encryption, RSAKeysRoundTripInPKCS1) {
  auto pems = CreateRSAKeys();
  ASSERT_TRUE(pems);
  EXPECT_EQ(pems->private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pems->public_pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  auto priv = ParsePrivateKey(pems->private_pem);
  auto pub = ParsePublicKey(pems->public_pem);
  ASSERT_TRUE(priv && pub);
  EXPECT_EQ(EVP_PKEY_bits(priv->get()), 2048);
  // The private key's public half is the public key.
  EXPECT_EQ(*PublicKeyPEM(*priv), pems->public_pem);

  // Any label is accepted when the content is PKCS #1; text before the block is skipped.
  std::string relabelled = pems->private_pem;
  relabelled.replace(relabelled.find("RSA PRIVATE KEY"), 15, "SOMETHING ELSE");
  relabelled.replace(relabelled.rfind("RSA PRIVATE KEY"), 15, "SOMETHING ELSE");
  EXPECT_TRUE(ParsePrivateKey("garbage before\n" + relabelled));

  for (auto r : {ParsePrivateKey("no pem here"), ParsePublicKey("")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "private block not found");
  }
  EXPECT_FALSE(ParsePrivateKey(pems->public_pem));  // a PEM block, wrong content
}

TEST(Encryption, Digests) {
  auto abc = AsBytes("abc");
  EXPECT_EQ(HexEncode(*CalcMD5(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*CalcMD5InBase64(abc), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(HexEncode(CalcSHA1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(*CalcMD5InBase64({}), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Encryption, Base64) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = Base64Encode(AsBytes(s));
    EXPECT_EQ(Str(*Base64Decode(enc)), s);
  }
  EXPECT_EQ(Base64Encode(AsBytes("foob")), "Zm9vYg==");
  for (std::string bad : {"Zm9vYg=", "Zm9v!g==", "Zm=vYg==", "Zm9vY"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace zc::encryption
