/*
 * Checks the key-value stores and what they rest on. Msgpack encoding comes first, since the Redis
 * store keeps its values in that form and must withstand any bytes found there. Typed tests then
 * run the same expectations over the memory and the Redis store, followed by tests of what is
 * special to each. The memoizer tests come last: it remembers results and failures for separate
 * lifetimes and calls the loader when nothing is remembered. The Redis tests need a reachable
 * server, and several tests sleep past short lifetimes.
 */
#include "cloud/util/kvstore/kvstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "cloud/util/memoizer/memoizer.h"
#include "common/msgpuck/check.h"
#include "common/redis/redis_fixture.h"

namespace zc::kvstore {
namespace {

using namespace std::chrono_literals;

// The names in MsgpackFields are the stored keys, independent of the members: Status is kept as
// "status". Renaming a key makes entries already stored lose that field, because unknown keys are
// skipped.
struct Progress {
  std::string Status;
  int64_t Done = 0;
  std::vector<std::string> Errors;
  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"status", &Progress::Status}, msgpack::Field{"Done", &Progress::Done},
                           msgpack::Field{"Errors", &Progress::Errors});
  }
  friend bool operator==(const Progress&, const Progress&) = default;
};

// The one-time-code record as the identity services keep it.
struct OTP {
  std::string Code;
  // The store derives the entry's lifetime from the record; a zero time here means that the entry
  // does not expire.
  zc::Time ExpiresAt;
  int64_t SendCount = 0;
  int64_t ExpireIntervalSec = 0;
  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"Code", &OTP::Code}, msgpack::Field{"ExpiresAt", &OTP::ExpiresAt},
                           msgpack::Field{"SendCount", &OTP::SendCount},
                           msgpack::Field{"ExpireIntervalSec", &OTP::ExpireIntervalSec});
  }
};

TEST(Msgpack, TimestampsAcrossTheYears1To9999) {
  // Written as timestamp 96 (signed seconds since 1970, nanoseconds) and read back equal.
  for (const char* text : {"0001-01-01T00:00:00Z", "1677-09-21T00:12:43.145224191Z", "1678-01-01T00:00:00Z",
                           "1970-01-01T00:00:00Z", "2023-11-14T22:13:20.123456789Z", "2261-12-31T23:59:59Z",
                           "2262-04-11T23:47:16.854775808Z", "9999-12-31T23:59:59.999999999Z"}) {
    SCOPED_TRACE(text);
    zc::Time t = *zc::Time::ParseRFC3339(text);
    std::string data = msgpack::Marshal(t);
    // Three bytes say extension, length 12 and type -1, then come 4 bytes of nanoseconds and 8 of
    // seconds: 3 + 4 + 8 = 15.
    ASSERT_EQ(data.size(), 15u);
    EXPECT_EQ(data.substr(0, 3), std::string("\xc7\x0c\xff", 3));
    // Begins with another time, so that a decoder which writes nothing is noticed.
    zc::Time back = *zc::Time::ParseRFC3339("2024-01-01T00:00:00Z");
    ASSERT_FALSE(msgpack::Unmarshal(data, back));
    EXPECT_EQ(back, t);
  }
  // The zero time is Go's zero time, not the epoch: its seconds are those of year 1.
  EXPECT_EQ(msgpack::Marshal(zc::Time()), std::string("\xc7\x0c\xff\x00\x00\x00\x00\xff\xff\xff\xf1\x88\x6e\x09\x00", 15));

  // The compact forms other writers use read too.
  zc::Time t;
  // 0x6553f100 is 1700000000 seconds in 32 bits, without a fraction.
  ASSERT_FALSE(msgpack::Unmarshal(std::string("\xd6\xff\x65\x53\xf1\x00", 6), t));  // timestamp 32
  EXPECT_EQ(t.FormatRFC3339Nano(), "2023-11-14T22:13:20Z");
  // Nanoseconds take the upper 30 bits and seconds the lower 34. The first word, 0x1d6f3454,
  // shifted right by two gives 123456789; its two lowest bits belong to the seconds.
  ASSERT_FALSE(msgpack::Unmarshal(std::string("\xd7\xff\x1d\x6f\x34\x54\x65\x53\xf1\x00", 10), t));  // timestamp 64
  EXPECT_EQ(t.FormatRFC3339Nano(), "2023-11-14T22:13:20.123456789Z");

  // Outside the years 1 to 9999, or a nanosecond count of a whole second, is refused.
  struct Bad {
    std::string data;
    const char* error;
  };
  // The first two rows lie one second beyond either end of the range. The third holds 0x3b9aca00
  // nanoseconds, which is 1000000000, one more than the largest fraction.
  const Bad bad[] = {
      {std::string("\xc7\x0c\xff\x00\x00\x00\x00\x00\x00\x00\x3a\xff\xf4\x41\x80", 15),
       "msgpack: timestamp 253402300800 s: time outside the years 1 to 9999"},
      {std::string("\xc7\x0c\xff\x00\x00\x00\x00\xff\xff\xff\xf1\x88\x6e\x08\xff", 15),
       "msgpack: timestamp -62135596801 s: time outside the years 1 to 9999"},
      {std::string("\xc7\x0c\xff\x3b\x9a\xca\x00\x00\x00\x00\x00\x00\x00\x00\x00", 15),
       "msgpack: timestamp nanoseconds out of range"},
  };
  for (const auto& b : bad) {
    zc::Time out;
    Error err = msgpack::Unmarshal(b.data, out);
    ASSERT_TRUE(err) << b.error;
    EXPECT_EQ(err.Message(), b.error);
  }
}

TEST(Msgpack, ArrayCountBeyondTheInputIsRefusedWithoutMakingRoom) {
  // A map whose second value claims 0xc5918a95 elements in a few bytes.
  const std::string data("\x82\xa1\x00\x93\xc0\x41\x01\xa9" "ddreto\x8b\x9a\x8c\xdd\xc5\x91\x8a\x95", 23);
  // The first entry decodes normally; the second has a nine-byte key and then the false count,
  // 3314649749. Reserving that many elements of at least 8 bytes would take over 26 GB before the
  // missing data was noticed, so the count must be held against the bytes left.
  std::map<std::string, std::vector<std::optional<int64_t>>> out;
  EXPECT_TRUE(msgpack::Unmarshal(data, out));
  std::vector<int64_t> list;
  // The largest signed 32-bit count with no element behind it.
  EXPECT_TRUE(msgpack::Unmarshal(std::string("\xdd\x7f\xff\xff\xff", 5), list));
}

TEST(Msgpack, CheckHoldsEveryCountToTheInput) {
  struct Case {
    std::string data;
    bool whole;
    size_t used;  // bytes of the value when whole
  };
  // Row three as an example: 0x81 opens a map of one pair, "\xa1k" is its key, and 0x92 an array
  // of two, true and false. That makes six bytes; the seventh, 0x2a, is a value of its own and
  // must be left unread.
  const Case cases[] = {
      {std::string("\x93\x01\xa1x\xc0", 5), true, 5},                      // [1, "x", nil]
      {std::string("\x81\xa1k\x92\xc3\xcb", 6), false, 0},                  // float 64 cut short
      {std::string("\x81\xa1k\x92\xc3\xc2\x2a", 7), true, 6},              // a value, then more
      {std::string("\xc7\x02\xff\x01\x02", 5), true, 5},                    // ext 8
      {std::string("\xc7\x02\xff\x01", 4), false, 0},                        // ext 8 cut short
      {std::string("\xdb\x00\x00\x00\x02hi", 7), true, 7},                  // str 32
      {std::string("\xdb\xff\xff\xff\xffhi", 7), false, 0},                 // str 32 far too long
      {std::string("\xdd\xff\xff\xff\xff", 5), false, 0},                   // 2^32-1 elements: wraps an int count
      {std::string("\xdd\x7f\xff\xff\xff", 5), false, 0},
      {std::string("\xdf\x80\x00\x00\x00\x01\x02", 7), false, 0},         // 2^31 pairs
      {std::string("\xdc\x00\x02\x01\x02", 5), true, 5},
      {std::string("\xc1", 1), false, 0},                                      // never used
      {std::string("\x91", 1), false, 0},
      {std::string(), false, 0},
  };
  for (const auto& c : cases) {
    const char* p = c.data.data();
    // CheckValue moves p past one value without decoding it. Where p ends up is compared only for
    // whole values, as a failed check promises no position.
    const bool whole = msgpuck::CheckValue(&p, c.data.data() + c.data.size());
    EXPECT_EQ(whole, c.whole) << ::testing::PrintToString(c.data);
    if (whole) EXPECT_EQ(static_cast<size_t>(p - c.data.data()), c.used) << ::testing::PrintToString(c.data);
  }
  std::vector<int64_t> list;
  // The decoder must refuse the same count that the check above refuses.
  EXPECT_TRUE(msgpack::Unmarshal(std::string("\xdd\xff\xff\xff\xff", 5), list));
}

TEST(Msgpack, RoundTripsAndFormats) {
  Progress p{"running", 7, {"a", "b"}};
  std::string data = msgpack::Marshal(p);
  // 0x80 marks a short map and the low bits hold its size: 0x80 + 3.
  EXPECT_EQ(static_cast<uint8_t>(data[0]), 0x83);  // map of three
  Progress back;
  ASSERT_FALSE(msgpack::Unmarshal(data, back));
  EXPECT_EQ(back, p);

  std::vector<uint8_t> bytes{0, 1, 2, 255};
  std::string bin = msgpack::Marshal(bytes);
  EXPECT_EQ(bin, std::string("\xc4\x04\x00\x01\x02\xff", 6));  // bin 8, not raw bytes
  EXPECT_EQ(msgpack::Marshal(std::string("hi")), "\xa2hi");
  EXPECT_EQ(msgpack::Marshal(msgpack::Empty{}), "\xc0");


  // Unknown keys are skipped; bad or truncated data is an error, not a crash.
  msgpack::Writer w;
  // Written by hand with a key that Progress lacks, whose value is an array. The reader must skip
  // the whole array: skipping its header alone would leave -5 to be taken for the next key.
  w.MapHeader(2);
  w.Str("extra");
  w.ArrayHeader(1);
  w.Int(-5);
  w.Str("Done");
  w.Int(3);
  Progress partial;
  ASSERT_FALSE(msgpack::Unmarshal(w.Buffer(), partial));
  EXPECT_EQ(partial.Done, 3);
  // Errors is written last, so the two bytes cut off are exactly the element "b". The array still
  // announces two elements and the input ends after one.
  EXPECT_TRUE(msgpack::Unmarshal(data.substr(0, data.size() - 2), back));
  EXPECT_TRUE(msgpack::Unmarshal("\xa2hi", back));  // a string is not a record
}

// MemoryForm and RedisForm offer the same Make, which lets the typed tests below build either
// store without knowing which. The memory form has no use for the prefix.
struct MemoryForm {
  template <class T>
  static std::shared_ptr<KVStore<T>> Make(const std::string&) {
    return NewInMemoryKVStore<T>();
  }
};
struct RedisForm {
  template <class T>
  static std::shared_ptr<KVStore<T>> Make(const std::string& prefix) {
    // The server is shared between tests and runs, so the prefix has to be unique or entries left
    // by another run would be seen here.
    return NewRedisKVStore<T>(testing::RedisClient(), prefix);
  }
};

template <class Form>
class KVStoreTest : public ::testing::Test {};
using Forms = ::testing::Types<MemoryForm, RedisForm>;
// Runs each TYPED_TEST of this suite once per form, so an expectation written there must hold for
// both stores.
TYPED_TEST_SUITE(KVStoreTest, Forms);

TYPED_TEST(KVStoreTest, SaveGetDeleteAndExpiry) {
  auto s = TypeParam::template Make<std::shared_ptr<Progress>>(testing::UniqueName("addLPRNumbers"));
  Context ctx;
  auto missing = s->Get(ctx, "user17");
  ASSERT_FALSE(missing);
  // Uses Is and not equality, because the memory store wraps this error with the key while the
  // Redis store returns it bare.
  EXPECT_TRUE(Is(missing.error(), model::ErrEntityNotFound()));
  auto p = std::make_shared<Progress>(Progress{"done", 10, {}});
  ASSERT_FALSE(s->Save(ctx, "user17", p, 5min));
  auto got = s->Get(ctx, "user17");
  ASSERT_TRUE(got) << got.error().Message();
  // Compares the records and not the pointers: the Redis form decodes a new object.
  EXPECT_EQ(**got, *p);
  ASSERT_FALSE(s->Save(ctx, "short", p, 300ms));
  // A lifetime of zero means no expiry, not immediate expiry. "forever" is still there after the
  // sleep that ends "short".
  ASSERT_FALSE(s->Save(ctx, "forever", p, 0s));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(Is(s->Get(ctx, "short").error(), model::ErrEntityNotFound()));
  EXPECT_TRUE(s->Get(ctx, "forever"));
  ASSERT_FALSE(s->Delete(ctx, "user17"));
  EXPECT_FALSE(s->Get(ctx, "user17"));
  // Deleting a key that was never saved is no error.
  EXPECT_FALSE(s->Delete(ctx, "never-saved"));
  // Without a lifetime the entry would stay in Redis after the test.
  s->Delete(ctx, "forever");
}

// A replacement writes only over a live entry: never one taken, deleted or expired since it was read.
TYPED_TEST(KVStoreTest, ReplaceWritesOnlyOverALiveEntry) {
  auto s = TypeParam::template Make<std::string>(testing::UniqueName("redisOTPStore"));
  Context ctx;
  // Replace has three outcomes: written, not written because no entry lives, and failed. The
  // helper reports a failure at once and returns the other two as a bool. The message after
  // EXPECT_TRUE is evaluated only when the check fails, so error() is not asked for on success.
  auto replace = [&](const std::string& key, const std::string& value, Duration ttl = 5min) {
    auto r = s->Replace(ctx, key, value, ttl);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  EXPECT_FALSE(replace("never", "x"));
  EXPECT_TRUE(Is(s->Get(ctx, "never").error(), model::ErrEntityNotFound()));
  ASSERT_FALSE(s->Save(ctx, "live", "one", 5min));
  // The lifetime is replaced along with the value: 300 ms take the place of five minutes, which
  // the check after the sleep relies on.
  EXPECT_TRUE(replace("live", "two", 300ms));
  EXPECT_EQ(s->Get(ctx, "live").value_or(""), "two");
  ASSERT_FALSE(s->Save(ctx, "taken", "one", 5min));
  // Take hands out the entry and removes it. A later Replace must not bring it back, or a value
  // meant to be used once could be used again.
  ASSERT_TRUE(s->Take(ctx, "taken"));
  EXPECT_FALSE(replace("taken", "two"));
  EXPECT_FALSE(s->Get(ctx, "taken"));
  ASSERT_FALSE(s->Save(ctx, "deleted", "one", 5min));
  ASSERT_FALSE(s->Delete(ctx, "deleted"));
  EXPECT_FALSE(replace("deleted", "two"));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(replace("live", "three")) << "the replacement's lifetime holds";
  EXPECT_FALSE(s->Get(ctx, "live"));
}

// A save of an absent key: it writes only where no live entry is, and of callers racing for one
// key exactly one writes.
TYPED_TEST(KVStoreTest, SaveIfAbsentWritesOnlyWhereNoEntryLives) {
  auto s = TypeParam::template Make<std::string>(testing::UniqueName("configSyncRetrier"));
  Context ctx;
  auto add = [&](const std::string& key, const std::string& value, Duration ttl = 5min) {
    auto r = s->SaveIfAbsent(ctx, key, value, ttl);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  };
  EXPECT_TRUE(add("mark", "one", 300ms));
  // This refused call asks for five minutes. It must change neither the value nor the lifetime:
  // the add after the 400 ms sleep succeeds only because the first 300 ms were not extended.
  EXPECT_FALSE(add("mark", "two"));
  EXPECT_EQ(s->Get(ctx, "mark").value_or(""), "one");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(add("mark", "three")) << "an expired entry is no entry";
  EXPECT_EQ(s->Get(ctx, "mark").value_or(""), "three");
  ASSERT_FALSE(s->Delete(ctx, "mark"));
  EXPECT_TRUE(add("mark", "four"));

  // Eight callers race for one key. A store that looked first and wrote afterwards in two separate
  // steps could let several of them win.
  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the thread runs.
    racers.emplace_back([&, i] {
      auto r = s->SaveIfAbsent(ctx, "raced", std::to_string(i), 5min);
      if (r && *r) won++;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  s->Delete(ctx, "mark");
  s->Delete(ctx, "raced");
}

TYPED_TEST(KVStoreTest, ValueKinds) {
  Context ctx;
  auto strings = TypeParam::template Make<std::string>(testing::UniqueName("resetDevices"));
  ASSERT_FALSE(strings->Save(ctx, "d", "", 30s));
  // An empty string is a stored value, distinct from a missing entry.
  EXPECT_EQ(*strings->Get(ctx, "d"), "");
  auto bytes = TypeParam::template Make<std::vector<uint8_t>>(testing::UniqueName("VMSRolesHash"));
  // The zero byte checks that the length is kept and the value is not cut as a C string would be.
  std::vector<uint8_t> hash{1, 0, 200};
  ASSERT_FALSE(bytes->Save(ctx, "5", hash, 30s));
  EXPECT_EQ(*bytes->Get(ctx, "5"), hash);
  auto marks = TypeParam::template Make<msgpack::Empty>(testing::UniqueName("marks"));
  // An Empty value carries nothing; that the key exists is the whole information. The key has
  // spaces and asterisks, which must be taken literally.
  ASSERT_FALSE(marks->Save(ctx, "job-UTC-* * * * *", {}, 60s));
  EXPECT_TRUE(marks->Get(ctx, "job-UTC-* * * * *"));
}

TEST(RedisKVStore, StoredForm) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  std::string prefix = testing::UniqueName("addLPRNumbers");
  auto s = NewRedisKVStore<Progress>(client, prefix);
  Context ctx;
  ASSERT_FALSE(s->Save(ctx, "user17", Progress{"x", 1, {}}, 5min));
  std::string key = prefix + ":user17";
  EXPECT_EQ(s->RedisKey("user17"), key);
  // Redis rounds TTL to the nearest second, so the few milliseconds since the save still give 300.
  EXPECT_EQ(testing::Cmd(client, {"TTL", key}).integer, 300);
  EXPECT_EQ(testing::Cmd(client, {"GET", key}).str, msgpack::Marshal(Progress{"x", 1, {}}));
  ASSERT_FALSE(s->Save(ctx, "none", Progress{}, 0s));
  // -1 means that the key exists without a lifetime; a missing key would give -2.
  EXPECT_EQ(testing::Cmd(client, {"TTL", prefix + ":none"}).integer, -1);
  // Not a whole number of seconds: rounded up to two, PTTL could show more than 1500.
  ASSERT_FALSE(s->Save(ctx, "ms", Progress{}, 1500ms));
  EXPECT_LE(testing::Cmd(client, {"PTTL", prefix + ":ms"}).integer, 1500);
  EXPECT_EQ(s->Get(ctx, "absent").error(), model::ErrEntityNotFound());  // bare

  // Bytes that are not this type's encoding give the decoder's error.
  testing::Cmd(client, {"SET", prefix + ":bad", "\xa2hi", "EX", "30"});
  EXPECT_TRUE(s->Get(ctx, "bad").error());
  testing::Cmd(client, {"DEL", key, prefix + ":none", prefix + ":ms", prefix + ":bad"});

  // A failing Redis: wrapped on Get, as it comes on Save.
  redis::InitParams dead;
  dead.Addr = "127.0.0.1:1";
  // Making the client succeeds although nothing can be reached; the failure shows up with the
  // first command.
  auto broken = NewRedisKVStore<Progress>(*redis::NewClient(dead), prefix);
  auto g = broken->Get(ctx, "k");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Message().starts_with("failed get user data from redis with error: ")) << g.error().Message();
  // An outage must not look like a missing entry, or callers would act as if nothing had been
  // saved.
  EXPECT_FALSE(Is(g.error(), model::ErrEntityNotFound()));
  EXPECT_TRUE(broken->Save(ctx, "k", Progress{}, 1s));
}

TEST(RedisOTPStore, KeyAndLifetimeFollowTheCode) {
  auto client = testing::RedisClient();
  ASSERT_TRUE(client);
  auto store = NewRedisOTPStore<OTP>(client);
  // This store's key prefix is fixed, so a random user number has to keep parallel runs on a
  // shared server apart.
  int64_t user = 900000000 + static_cast<int64_t>(std::random_device{}() % 1000000);
  Context ctx;
  EXPECT_EQ(store->Get(ctx, user).error(), model::ErrEntityNotFound());
  auto otp = std::make_shared<OTP>(OTP{"123456", zc::Time::Now() + 10min, 1, 600});
  ASSERT_FALSE(store->Save(ctx, user, otp));
  std::string key = "redisOTPStore:" + std::to_string(user);
  auto ttl = testing::Cmd(client, {"TTL", key}).integer;
  // The lifetime is what remains of the ten minutes set above. The lower bound leaves ten seconds
  // for a slow run.
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);
  // The stored map keeps the record's field names.
  std::string raw = testing::Cmd(client, {"GET", key}).str;
  for (const char* f : {"Code", "ExpiresAt", "SendCount", "ExpireIntervalSec"}) {
    EXPECT_NE(raw.find(f), std::string::npos) << f;
  }
  auto got = store->Get(ctx, user);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Code, "123456");
  EXPECT_EQ((*got)->SendCount, 1);
  ASSERT_FALSE(store->Delete(ctx, user));
  EXPECT_EQ(store->Get(ctx, user).error(), model::ErrEntityNotFound());
  // A record without expiry time is kept without lifetime.
  ASSERT_FALSE(store->Save(ctx, user, std::make_shared<OTP>(OTP{"1", {}, 0, 0})));
  EXPECT_EQ(testing::Cmd(client, {"TTL", key}).integer, -1);
  // Needed because the last record has no lifetime and would remain.
  store->Delete(ctx, user);
}

TEST(InMemoryKVStore, MemoryOperations) {
  auto s = NewInMemoryKVStore<std::shared_ptr<Progress>>();
  Context ctx;
  auto err = s->Get(ctx, "user17").error();
  EXPECT_EQ(err.Message(), "entity for key: user17 not founed entity not found");
  EXPECT_TRUE(Is(err, model::ErrEntityNotFound()));
  EXPECT_FALSE(s->GetOK(ctx, "user17").second);
  auto p = std::make_shared<Progress>();
  s->Save(ctx, "a", p, 1h);
  EXPECT_EQ(s->Get(ctx, "a")->get(), p.get());  // the very record, no copy
  s->Save(ctx, "b", p, 50ms);
  s->Save(ctx, "c", p, 1h);
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(s->GetOK(ctx, "b").second);
  int visited = 0;
  // The comma expression counts the visit and returns true to go on. The second visit below
  // returns false and so stops after one entry.
  s->ForEachFunc([&](const std::string&, const std::shared_ptr<Progress>&) { return ++visited, true; });
  EXPECT_EQ(visited, 3);  // the expired entry is still held
  visited = 0;
  s->ForEachFunc([&](const std::string&, const std::shared_ptr<Progress>&) { return ++visited, false; });
  EXPECT_EQ(visited, 1);
  s->Clear();
  EXPECT_FALSE(s->GetOK(ctx, "a").second);
  EXPECT_FALSE(s->GetOK(ctx, "c").second);

  // Saves 5001 entries, one more than the store holds. Going over the limit removes the 500 oldest
  // in one go, k0 to k499, and not just one, so k500 is the first to survive.
  for (int i = 0; i <= 5000; ++i) s->Save(ctx, "k" + std::to_string(i), p, 1h);
  // Waits for the store's pending work; without it the checks could run before the old entries are
  // gone.
  s->Cache().Sync();
  EXPECT_FALSE(s->GetOK(ctx, "k0").second);
  EXPECT_FALSE(s->GetOK(ctx, "k499").second);
  EXPECT_TRUE(s->GetOK(ctx, "k500").second);
  EXPECT_TRUE(s->GetOK(ctx, "k5000").second);
}

}  // namespace
}  // namespace zc::kvstore

namespace zc::memoize {
namespace {

using namespace std::chrono_literals;

TEST(Memoizer, SuccessAndFailureLifetimes) {
  // The first lifetime is for results, the second for failures. Zero for failures means that each
  // call tries the loader again.
  auto m = NewInMemoryMemoizer<std::string>(60s, 0s);
  int calls = 0;
  // The inner comma expression counts the call and then yields the error.
  auto fail = [&] { return std::pair(std::string(), (++calls, NewError("down"))); };
  m->Memoize("k", fail);
  m->Memoize("k", fail);
  EXPECT_EQ(calls, 2);  // failures not remembered
  auto ok = [&] { return std::pair(std::string("v"), (++calls, Error())); };
  EXPECT_EQ(m->Memoize("k", ok).first, "v");
  EXPECT_EQ(m->Memoize("k", ok).first, "v");
  // Two failed loads and one good one; the second call with ok was answered from memory.
  EXPECT_EQ(calls, 3);

  auto remembering = NewInMemoryMemoizer<int>(60s, 200ms);
  Error down = NewError("down");
  int loads = 0;
  auto failing = [&] { return std::pair(0, (++loads, down)); };
  EXPECT_EQ(remembering->Memoize("k", failing).second, down);
  EXPECT_EQ(remembering->Memoize("k", failing).second, down);
  EXPECT_EQ(loads, 1);
  // Get returns the remembered failure itself. A key that was never loaded gives
  // ErrEntityNotFound, so the two cases can be told apart.
  EXPECT_EQ(remembering->Get("k").second, down);
  std::this_thread::sleep_for(250ms);
  remembering->Memoize("k", failing);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(remembering->Get("never").second, model::ErrEntityNotFound());
}

TEST(Memoizer, LoaderLifetimes) {
  auto m = NewInMemoryMemoizer<std::string>(60s, 60s);
  int calls = 0;
  // Here the loader gives the lifetime along with the value. Zero keeps the result from being
  // remembered, although the memoizer itself was made with 60 s, hence two calls.
  auto none = [&] { return std::tuple(std::string("x"), 0ns, (++calls, Error())); };
  m->MemoizeWithTTL("k", none);
  m->MemoizeWithTTL("k", none);
  EXPECT_EQ(calls, 2);
  Error err = NewError("no names");
  // A failure that brings a lifetime of its own is remembered as well: one load for two calls
  // brings the count from 2 to 3.
  auto failing = [&] { return std::tuple(std::string(), std::chrono::nanoseconds(30s), (++calls, err)); };
  EXPECT_EQ(m->MemoizeWithTTL("f", failing).second, err);
  EXPECT_EQ(m->MemoizeWithTTL("f", failing).second, err);
  EXPECT_EQ(calls, 3);
}

TEST(Memoizer, RemovalCallback) {
  // The callback may run on another thread, so the list is guarded by a lock.
  std::mutex mu;
  std::vector<std::string> removed;
  auto m = NewInMemoizerOnDelete<std::string>(60s, 60s, [&](const std::string& v, const Error&) {
    std::lock_guard l(mu);
    removed.push_back(v);
  });
  int calls = 0;
  m->Memoize("k", [&] { return std::pair(std::string("one"), (++calls, Error())); });
  m->Delete("k");
  m->Memoize("k", [&] { return std::pair(std::string("two"), (++calls, Error())); });
  EXPECT_EQ(calls, 2);
  // Lets outstanding removals be reported before the list is read.
  m->Storage().Sync();
  {
    // The block releases the lock before more entries are stored. Held through the next Sync, it
    // would block the callback that Sync waits for.
    std::lock_guard l(mu);
    EXPECT_EQ(removed, std::vector<std::string>{"one"});
  }
  // With "k" these make 5001 entries, so 500 go: "two" and p0 to p498. Together with "one",
  // reported earlier, that is 501.
  for (int i = 0; i < 5000; ++i) {
    m->Memoize("p" + std::to_string(i), [] { return std::pair(std::string("p"), Error()); });
  }
  m->Storage().Sync();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(removed.size(), 501u);  // "k" and the 499 oldest of the rest
  }
  EXPECT_EQ(m->Get("k").second, model::ErrEntityNotFound());
  m->Clear();
  std::lock_guard l(mu);
  EXPECT_EQ(removed.size(), 501u);  // Clear reports nothing
}

TEST(Memoizer, ConcurrentMissesEachLoad) {
  auto m = NewInMemoryMemoizer<int>(60s, 60s);
  std::atomic<int> calls{0};
  std::atomic<int> waiting{0};
  auto slow = [&] {
    calls++;
    // Each loader waits until both have begun, which proves that the second miss did not wait for
    // the first. If the memoizer let only one caller load, this test would hang and not fail.
    waiting++;
    while (waiting < 2) std::this_thread::yield();
    return std::pair(1, Error());
  };
  std::thread a([&] { m->Memoize("k", slow); });
  std::thread b([&] { m->Memoize("k", slow); });
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 2);
  int visited = 0;
  m->ForEachFunc([&](const std::string& k, int v) { return ++visited, true; });
  // Both results were stored under the same key, so one entry remains.
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace zc::memoize
