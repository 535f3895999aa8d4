/*
 * Exercises random text generation, the error helpers and the repeat loop WaitUntil. The random
 * tests draw large samples and judge their alphabet, length and evenness, the last through
 * ChiSquared. The error and wait tests pass in a logger that writes to MemorySink, directly or
 * through the context, and then search the captured lines for exact JSON fragments. They therefore
 * pin both the returned errors and the wording and layout of the log.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "cloud/util/errors.h"
#include "cloud/util/random.h"
#include "cloud/util/waituntil.h"
#include "common/log.h"

namespace zc::util {
namespace {

// Keeps log lines in memory so that a test can search them after the call. Write takes mu, but All
// and the tests' direct reads of lines do not, so read only once no thread is logging any more.
class MemorySink : public zc::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::string All() {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// An empty string passes, as it has no character outside the alphabet, so length needs a check of
// its own.
bool AllIn(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Random, AlphabetsLengthsAndSpread) {
  EXPECT_EQ(RandString(0), "");
  std::string letters = RandString(4000);
  EXPECT_EQ(letters.size(), 4000u);
  EXPECT_TRUE(AllIn(letters, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  // A given letter is missed with chance (51/52)^4000, about 2e-34, so this does not fail by bad
  // luck.
  EXPECT_EQ(std::set<char>(letters.begin(), letters.end()).size(), 52u);  // every letter shows up
  EXPECT_TRUE(AllIn(RandHexString(500), "0123456789ABCDEF"));
  EXPECT_TRUE(AllIn(RandLowerCaseString(500), "abcdefghijklmnopqrstuvwxyz"));
  auto digits = RandomNumbers(300);
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->size(), 300u);
  EXPECT_TRUE(AllIn(*digits, "0123456789"));
  auto alnum = GenerateRandomString(2000);
  ASSERT_TRUE(alnum);
  // The chance that some character is missed is at most 62 * (61/62)^2000, below 1e-12.
  EXPECT_EQ(std::set<char>(alnum->begin(), alnum->end()).size(), 62u);
  // Draws are independent: a thousand tokens never repeat (a generator seeded per call from the
  // clock, or one whose state is not advanced, would).
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) tokens.insert(RandString(32));
  EXPECT_EQ(tokens.size(), 1000u);
  EXPECT_EQ(RandomID().size(), 20u);
}

// Pearson's chi-squared statistic of the character counts of text against a uniform draw from
// alphabet.
double ChiSquared(const std::string& text, std::string_view alphabet) {
  // Characters outside alphabet raise expected through the text size but get no term in the sum.
  // For "aab" over "ab", expected is 1.5 and the result is 0.25/1.5 + 0.25/1.5, about 0.33. Both
  // arguments must be non-empty, or a divisor becomes zero.
  std::map<char, double> counts;
  for (char c : text) counts[c] += 1;
  const double expected = static_cast<double>(text.size()) / static_cast<double>(alphabet.size());
  double chi2 = 0;
  // For a character that was never drawn, counts[c] inserts 0, and its term is then the whole
  // expected count.
  for (char c : alphabet) chi2 += (counts[c] - expected) * (counts[c] - expected) / expected;
  return chi2;
}

TEST(Random, EveryCharacterIsEquallyLikely) {
  // Thresholds are the chi-squared quantiles at 1 - 1e-7 for the alphabet size less one, so a fair
  // generator fails about once in ten million runs. Taking a byte modulo the alphabet size
  // without rejecting the top bytes favours the first characters (5/256 against 4/256 for 62
  // characters, 26/256 against 25/256 for digits) and lands far above them.
  struct Case {
    const char* name;
    std::string text;
    std::string_view alphabet;
    double threshold;
  };
  // The sample sizes make a modulo bias stand out. With 248000 draws each of 62 characters is
  // expected 4000 times; the bias would give the first 8 about 4844 and the other 54 about 3875, a
  // statistic near 1635 against 137.2. For 400000 digits it would be near 146 against 51.8.
  // Smaller samples shrink these values in proportion while the thresholds stay put.
  const Case cases[] = {
      {"GenerateRandomString", *GenerateRandomString(248000),
       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890", 137.2},
      {"RandString", RandString(208000), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 122.4},
      {"RandomNumbers", *RandomNumbers(400000), "0123456789", 51.8},
      {"RandLowerCaseString", RandLowerCaseString(104000), "abcdefghijklmnopqrstuvwxyz", 81.3},
  };
  for (const auto& c : cases) {
    EXPECT_LT(ChiSquared(c.text, c.alphabet), c.threshold) << c.name;
  }
}

TEST(Random, GetRandomEntityFrom) {
  // An empty vector yields 0 for int instead of failing.
  EXPECT_EQ(GetRandomEntityFrom(std::vector<int>{}), 0);
  EXPECT_EQ(GetRandomEntityFrom(std::vector<std::string>{"only"}), "only");
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) seen.insert(GetRandomEntityFrom(std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seen, (std::set<int>{1, 2, 3}));
}

TEST(Errors, SentinelsAndCheckErrWithLogger) {
  EXPECT_EQ(ErrUnknownField().Message(), "unknown.field");
  EXPECT_EQ(ErrNoSuchSession().Message(), "no.such.session");
  EXPECT_EQ(ErrDomainNotFoundInToken().Message(), "domain.not.found.in.token");
  // Is finds the sentinel inside the wrapping error, so a caller can add context without losing
  // the match.
  EXPECT_TRUE(zc::Is(zc::Errorf("renew: {}", ErrNoSuchSession()), ErrNoSuchSession()));

  auto sink = std::make_shared<MemorySink>();
  zc::log::Logger log(sink, zc::log::Level::Debug);
  CheckErrWithLogger(zc::Error(), log, {"never"});
  EXPECT_TRUE(sink->lines.empty());
  // With parts given, msg is the parts in brackets and the error text gets its own field; without
  // them, as in the last call, the error text is msg itself. The \n in the raw string is a
  // backslash and an n, the way JSON escapes a line break.
  EXPECT_THROW(CheckErrWithLogger(zc::NewError("subscribe failed"), log, {"queue", "init"}), zc::log::PanicException);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("error":"subscribe failed")"), std::string::npos);
  EXPECT_NE(sink->lines[0].find(R"("msg":"[queue init]\n")"), std::string::npos);
  EXPECT_THROW(CheckErrWithLogger(zc::NewError("plain"), log), zc::log::PanicException);
  EXPECT_NE(sink->lines[1].find(R"("msg":"plain")"), std::string::npos);
}

TEST(WaitUntil, RunsAtMostTimesAndReturnsTheLastError) {
  auto sink = std::make_shared<MemorySink>();
  zc::Context ctx = zc::Context::Background().WithValue("loggerKey", zc::log::Logger(sink, zc::log::Level::Debug));
  int runs = 0;
  // One distinct error per run shows which run the result came from. The action indexes by run, so
  // keep at least as many entries as the count passed to WaitUntil.
  std::vector<zc::Error> errs = {zc::NewError("e1"), zc::NewError("e2"), zc::NewError("e3")};
  zc::Error err = WaitUntil(ctx, 3, std::chrono::milliseconds(1), std::chrono::nanoseconds(0), "create domainNode",
                            [&](const zc::Context&) { return std::pair{false, errs[runs++]}; });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(err, errs[2]);
  std::string all = sink->All();
  // The fragments match only while these fields stand side by side in alphabetical order; a new
  // field that sorts between them breaks the search.
  EXPECT_NE(all.find(R"("actionName":"create domainNode","level":"debug","msg":"repeating action started","repeatInterval":"1ms")"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("actionName":"create domainNode","error":"e2","iterationCounter":2,"level":"error","msg":"iteration finished")"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("iterationCounter":3,"level":"debug","msg":"repeating action finished, by reaching the max retries")"),
            std::string::npos)
      << all;

  runs = 0;
  // A count of 0 still runs the action once, and the one hour interval shows that no wait follows
  // the last run.
  EXPECT_FALSE(WaitUntil(ctx, 0, std::chrono::hours(1), std::chrono::nanoseconds(0), "once", [&](const zc::Context&) {
    ++runs;
    return std::pair{false, zc::Error()};
  }));
  EXPECT_EQ(runs, 1);
}

TEST(WaitUntil, StopsWhenAskedAndLimitsEachTry) {
  auto sink = std::make_shared<MemorySink>();
  zc::Context ctx = zc::Context::Background().WithValue("loggerKey", zc::log::Logger(sink, zc::log::Level::Debug));
  int runs = 0;
  zc::Error done = zc::NewError("done");
  // Ten runs are allowed, but the second returns true and ends the loop with its own error. Each
  // run sits in WaitFor until its 20 ms limit ends the try's context, long before the 5 s given
  // there.
  zc::Error err = WaitUntil(ctx, 10, std::chrono::milliseconds(1), std::chrono::milliseconds(20), "poll",
                            [&](const zc::Context& tryCtx) {
                              ++runs;
                              EXPECT_TRUE(tryCtx.Deadline().has_value());
                              // The try's context ends after its limit.
                              EXPECT_TRUE(tryCtx.WaitFor(std::chrono::seconds(5)));
                              return std::pair{runs == 2, runs == 2 ? done : zc::Error()};
                            });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(err, done);
  EXPECT_NE(sink->All().find("repeating action finished, by action stopped"), std::string::npos);
}

TEST(WaitUntil, EndedContextDuringAWaitReturnsCanceled) {
  auto sink = std::make_shared<MemorySink>();
  auto [ctx, cancel] = zc::WithTimeout(
      zc::Context::Background().WithValue("loggerKey", zc::log::Logger(sink, zc::log::Level::Debug)),
      std::chrono::milliseconds(50));
  int runs = 0;
  auto start = std::chrono::steady_clock::now();
  // The 30 s interval outlasts the 50 ms context, so the context ends during the wait after the
  // first run. The result is then ErrCanceled and not that run's "busy".
  zc::Error err = WaitUntil(ctx, 15, std::chrono::seconds(30), std::chrono::nanoseconds(0), "delete domain containers",
                            [&](const zc::Context&) {
                              ++runs;
                              return std::pair{false, zc::NewError("busy")};
                            });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(err, zc::ErrCanceled());  // also for a deadline
  EXPECT_NE(sink->All().find(R"("iterationCounter":1,"level":"debug","msg":"context canceled")"), std::string::npos);
  cancel();
}

}  // namespace
}  // namespace zc::util
