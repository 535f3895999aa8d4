// Paths that run per request or per imported item: decrypting a stored secret, the search
// options of a text, plate normalisation on import, and reading fields of a loose alert object.
#include <benchmark/benchmark.h>

#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "common/config/envtable.h"
#include "common/crypto/encryption.h"
#include "common/loosejson/cast.h"
#include "common/loosejson/value.h"

namespace {

// 64 hex digits make 32 bytes, the key length of AES-256.
const std::string kKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

void BM_DecryptValue(benchmark::State& state) {
  // Encrypted once before the loop, with the same key, so the loop times decryption alone, hex
  // decoding included.
  auto value = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(kKey, "postgres://zc:secret@db:5432/zc?sslmode=disable");
  for (auto _ : state) benchmark::DoNotOptimize(zc::encryption::AESCFBDecryptHexTextWithHexKey(kKey, value));
}
BENCHMARK(BM_DecryptValue);

void BM_SearchOptions(benchmark::State& state) {
  // The layout object is built once and reused; only the search for options is timed.
  auto sw = *zc::keyboardlayout::NewKBLayout("ru");
  for (auto _ : state) benchmark::DoNotOptimize(sw->GetSearchStringOptions("ghbdtn vbh"));
}
BENCHMARK(BM_SearchOptions);

void BM_PlateText(benchmark::State& state) {
  // The three letters are Cyrillic, two bytes each in UTF-8, so the nine characters take 12 bytes
  // and each letter is a candidate for replacement.
  for (auto _ : state) benchmark::DoNotOptimize(zc::util::ReplaceCyrillicLetters("а123вс777"));
}
BENCHMARK(BM_PlateText);

void BM_AlertFields(benchmark::State& state) {
  std::string json = R"({"camera":{"name":"Gate 1","site":{"name":"North","id":"42"}},"event":{"time":"2024-03-05T07:08:09.5","severity":3}})";
  auto v = *zc::loose::ParseJSON(json);
  // As gives a pointer to the shared_ptr held in v, get() the raw map and the outer star the map
  // itself. This works only because the text's top level is an object.
  zc::loose::Object o(*v.As<std::shared_ptr<zc::loose::PlainMap>>()->get());
  for (auto _ : state) {
    // Each dotted path is walked from the root: camera, then site, then name gives "North".
    benchmark::DoNotOptimize(o.GetFieldAsString("camera.site.name"));
    // The id is stored as the string "42", so this read includes turning text into a number,
    // unlike a field that is already numeric.
    benchmark::DoNotOptimize(o.GetFieldAsInt("camera.site.id"));
    // The time text has a fraction but no zone, so it is not a full RFC 3339 time.
    benchmark::DoNotOptimize(o.GetFieldAsTime("event.time"));
  }
}
BENCHMARK(BM_AlertFields);

void BM_ParseLiteral(benchmark::State& state) {
  // The literal has a hex prefix and a digit separator, so both are part of the timed work; its
  // value is 2,147,483,647.
  for (auto _ : state) benchmark::DoNotOptimize(zc::strconv::ParseInt("0x7fff_ffff", 64));
}
BENCHMARK(BM_ParseLiteral);

}  // namespace
