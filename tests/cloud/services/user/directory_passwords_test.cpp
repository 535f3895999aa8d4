// The passwords of a directory run: made once each, in the order taken, by helpers or by the taker.
#include "cloud/services/user/directory_passwords.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zc::services::user {
namespace {

// A maker that numbers what it makes (in salt) and notes the threads it ran on.
struct Counting {
  // The counters are atomic because several helpers may run the maker at the same time.
  std::atomic<int> made{0};
  std::atomic<int> onTaker{0};
  // This is the thread that constructs the maker, so Take has to be called on that same thread for
  // onTaker to mean anything.
  std::thread::id taker = std::this_thread::get_id();
  // Numbers start at 0, so -1 matches none of them and no batch fails.
  std::atomic<int> failAt{-1};  // the batch that holds this number fails

  // The returned function holds a pointer to this object, so the maker must outlive the
  // DirectoryPasswords using it. The tests declare it first for that.
  DirectoryPasswords::MakeFn Fn() {
    return [this](std::span<DirectoryPassword> out) -> Error {
      for (auto& p : out) {
        // Numbers are handed out once each, so a salt seen twice means a password taken twice.
        const int n = made.fetch_add(1);
        if (n == failAt.load()) return NewError("no randomness");
        p.salt = std::to_string(n);
        p.vmsForm = "form";
      }
      if (std::this_thread::get_id() == taker) onTaker += static_cast<int>(out.size());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return {};
    };
  }
};

// On failure the result is empty. err is overwritten on success as well, so it speaks of the
// latest take only.
std::vector<DirectoryPassword> TakeN(DirectoryPasswords& p, size_t n, Error* err = nullptr) {
  std::vector<DirectoryPassword> out(n);
  Error e = p.Take(out);
  if (err) *err = e;
  return e ? std::vector<DirectoryPassword>{} : out;
}

TEST(DirectoryPasswords, EachIsMadeOnceAndTakenOnceWhateverTheAsksAndTakes) {
  struct Step {
    size_t ask;   // asked before the take (0: none)
    size_t take;  // taken
  };
  // A take beyond the asks counts as an ask for the shortfall: after asking 64 and taking 200,
  // Asked is 200, and 7 more make 207. Asks not yet taken are used first, so the 1100 of the first
  // case do not grow.
  const struct {
    const char* name;
    std::vector<Step> steps;
    size_t asked;  // in all, at the end
  } cases[] = {
      {"asked page by page, then taken in slices", {{500, 0}, {500, 0}, {100, 100}, {0, 500}, {0, 500}}, 1100},
      {"taken without asking", {{0, 100}, {0, 500}}, 600},
      {"asked for more than taken", {{1000, 40}}, 1000},
      {"taken beyond what was asked", {{64, 200}, {0, 7}}, 207},
      {"a few, none beside the taker", {{3, 3}, {0, 1}}, 4},
  };
  for (const auto& c : cases) {
    Counting maker;
    std::set<std::string> seen;
    size_t taken = 0;
    {
      DirectoryPasswords p(maker.Fn(), 4, 64);
      for (const auto& s : c.steps) {
        // Steps without an ask pass 0, and the first two steps take 0; neither may change a count.
        p.Ask(s.ask);
        for (const auto& got : TakeN(p, s.take)) {
          EXPECT_EQ(got.vmsForm, "form") << c.name;
          EXPECT_TRUE(seen.insert(got.salt).second) << c.name << ": " << got.salt << " taken twice";
        }
        taken += s.take;
        EXPECT_EQ(p.Taken(), taken) << c.name;
      }
      EXPECT_EQ(p.Asked(), c.asked) << c.name;
      // One helper for each full 64 asked, at most four: 207 gives 3, 1100 is capped at 4, and 4
      // gives none.
      EXPECT_EQ(p.Helpers(), std::min<size_t>(4, c.asked / 64)) << c.name;
    }
    EXPECT_EQ(seen.size(), taken) << c.name;
    // Read after p is gone, when no helper can still be counting. Fewer may be made than asked, as
    // in the case that asks 1000 and takes 40.
    EXPECT_LE(static_cast<size_t>(maker.made.load()), c.asked) << c.name << ": nothing made beyond the asks";
  }
}

TEST(DirectoryPasswords, WithoutHelpersTheTakerMakesThemAndWithHelpersTheyRunAhead) {
  Counting few;
  {
    DirectoryPasswords p(few.Fn(), 4, 64);
    EXPECT_EQ(TakeN(p, 40).size(), 40u);
    EXPECT_EQ(p.Helpers(), 0u);
  }
  EXPECT_EQ(few.onTaker.load(), 40);

  Counting many;
  DirectoryPasswords p(many.Fn(), 3, 64);
  // 400 / 64 is 6, so the limit of three helpers applies.
  p.Ask(400);
  // 400 at 200 us per batch of four on three helpers: about 7 ms.
  for (int i = 0; i < 500 && many.made.load() < 400; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(many.made.load(), 400) << "made while nobody took them";
  EXPECT_EQ(TakeN(p, 400).size(), 400u);
  // The wait above ended with everything made, so the take found its passwords ready.
  EXPECT_EQ(many.onTaker.load(), 0);
}

TEST(DirectoryPasswords, AFailedBatchFailsTheTakeThatNeedsItAndEveryLaterOne) {
  for (size_t helpers : {size_t{0}, size_t{4}}) {
    Counting maker;
    // Nothing is made beyond the asks, so the first take of 100 uses numbers 0 to 99 even with
    // helpers. The second reaches 100 to 199 and meets 150.
    maker.failAt = 150;
    DirectoryPasswords p(maker.Fn(), helpers, 64);
    Error err;
    EXPECT_EQ(TakeN(p, 100, &err).size(), 100u) << helpers;
    EXPECT_FALSE(err) << helpers;
    TakeN(p, 100, &err);
    ASSERT_TRUE(err) << helpers;
    EXPECT_EQ(err.Message(), "no randomness");
    // Number 150 has passed, so the maker would succeed again; the error comes from the failure
    // being kept.
    TakeN(p, 1, &err);
    EXPECT_TRUE(err) << helpers << ": later takes fail too";
  }
}

TEST(DirectoryPasswords, GoingAwayWithAsksOutstandingWaitsOnlyForTheBatchesUnderWay) {
  Counting maker;
  const auto start = std::chrono::steady_clock::now();
  {
    DirectoryPasswords p(maker.Fn(), 4, 64);
    p.Ask(100000);
    // Gives the helpers time to start, so that p goes away with batches under way and most asks
    // still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(maker.made.load(), 100000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zc::services::user
