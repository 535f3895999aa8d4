// Hot paths of the back end's utilities: the process clock read by nearly every service call,
// and the mapping of a service error to its HTTP answer.
#include <benchmark/benchmark.h>

#include "cloud/errors/apperror.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/timeutil.h"

namespace {

void BM_TimeMachineTimeNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc::util::TimeMachineTimeNow());
}
BENCHMARK(BM_TimeMachineTimeNow)->Threads(1)->Threads(4);

void BM_AppErrToHttpErr_WrappedNotFound(benchmark::State& state) {
  zc::Error err = zc::errorsutil::WrapErr("failed get domain", zc::apperror::ErrNotFound());
  for (auto _ : state) benchmark::DoNotOptimize(zc::httperror::AppErrToHttpErr(err));
}
BENCHMARK(BM_AppErrToHttpErr_WrappedNotFound);

void BM_FormatVMSTime(benchmark::State& state) {
  zc::util::Time t = zc::util::TimeMachineTimeNow();
  for (auto _ : state) benchmark::DoNotOptimize(zc::util::FormatVMSTime(t));
}
BENCHMARK(BM_FormatVMSTime);

}  // namespace
