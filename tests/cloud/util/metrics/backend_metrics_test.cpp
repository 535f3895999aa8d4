/*
 * Checks the backend's metrics by driving them through their counting and timing calls, then
 * reading the result back as Prometheus exposition text. Each test that reads metrics builds its
 * own registry with InitBackendMetrics, so counts from one test don't reach another. Most tests
 * look up single series through Series; the later ones compare help and type lines, have promtool
 * parse the text, and fetch it over HTTP both plain and gzipped.
 */
#include "cloud/util/metrics/backend_metrics.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/httpclient/client.h"
#include "common/httpclient/loopback_server.h"
#include "support/system.h"

namespace zc::metrics {
namespace {

using namespace std::chrono_literals;

// The value of one series ("name" or "name{a=\"b\"}") in the exposition; -1 when absent.
double Series(const BackendRegistry& r, std::string_view series) {
  std::string text = r.PromRegistry()->Exposition();
  // The trailing space ends the match at the full series name, since the value follows it: asking
  // for "x_total" finds neither "x_total_more 1" nor "x_total{a="b"} 1".
  std::string key = std::string(series) + " ";
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    // Only a match at the start of a line is a sample. "# HELP bytes_sent_total Total bytes..."
    // also contains the key, and without this test std::stod would be handed "Total bytes..." and
    // throw.
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + key.size()));
    // Steps past the rejected match; otherwise find would return the same position forever.
    pos += key.size();
  }
  return -1;
}

TEST(BackendMetrics, DomainCounts) {
  auto r = InitBackendMetrics();
  r->SetInitialDomainCount(5, 2);
  r->CountDomainCreated();
  r->CountDomainDeleted();
  // A creation adds one to active, and a deletion moves one from active to deleted: 5 + 1 - 1 = 5
  // and 2 + 1 = 3.
  EXPECT_EQ(Series(*r, R"(domains_total{status="active"})"), 5);
  EXPECT_EQ(Series(*r, R"(domains_total{status="deleted"})"), 3);
}

TEST(BackendMetrics, SyncSecurityCountsMakeZeroSeries) {
  auto r = InitBackendMetrics();
  r->CountSyncSecurity(0, 0, 0);
  for (auto type : {"roles", "userRoles", "users"}) {
    EXPECT_EQ(Series(*r, fmt::format(R"(security_sync_total{{type="{}"}})", type)), 0) << type;
    // Here -1 means the series is absent: counting zero objects creates the totals but leaves the
    // error family without series until errors are counted.
    EXPECT_EQ(Series(*r, fmt::format(R"(security_sync_errors_total{{type="{}"}})", type)), -1) << type;
  }
  r->CountSyncSecurity(1, 2, 3);
  r->CountSyncSecurityError(0, 0, 7);
  EXPECT_EQ(Series(*r, R"(security_sync_total{type="userRoles"})"), 2);
  EXPECT_EQ(Series(*r, R"(security_sync_total{type="users"})"), 3);
  EXPECT_EQ(Series(*r, R"(security_sync_errors_total{type="users"})"), 7);
  // The error call passed 0 for roles, which is enough to make the series appear, so this reads 0
  // and no longer -1.
  EXPECT_EQ(Series(*r, R"(security_sync_errors_total{type="roles"})"), 0);
}

TEST(BackendMetrics, DurationsByOutcomeAndChannel) {
  auto r = InitBackendMetrics();
  // A set error selects status="error", an empty one "ok". Durations are recorded in seconds, so
  // 1500ms adds 1.5 to the sum, a value a double holds exactly.
  r->MeasureSyncFaceDuration(NewError("boom"), 1500ms);
  r->MeasureSyncFaceDuration({}, 3ms);
  r->MeasureSyncFaceDuration({}, 4ms);
  r->MeasureSyncSecurityDuration({}, 2s + 500ms);
  // Through the queue library's sink interface.
  std::shared_ptr<queue::QueueMetrics> sink = r;
  sink->MeasureEventHandlingDuration("reroz.container.modify", 20ms);
  sink->CountLostEvent("reroz.notification.email");
  sink->CountLostEvent("reroz.notification.email");
  EXPECT_EQ(Series(*r, R"(sync_face_duration_seconds_count{status="error"})"), 1);
  EXPECT_EQ(Series(*r, R"(sync_face_duration_seconds_sum{status="error"})"), 1.5);
  EXPECT_EQ(Series(*r, R"(sync_face_duration_seconds_count{status="ok"})"), 2);
  // Buckets are cumulative and count everything up to their bound: 3ms and 4ms both fall within
  // 0.005.
  EXPECT_EQ(Series(*r, R"(sync_face_duration_seconds_bucket{status="ok",le="0.005"})"), 2);
  // The upper bound is inclusive, so exactly 2.5s lands in le="2.5" while le="1" stays at 0.
  EXPECT_EQ(Series(*r, R"(sync_security_duration_seconds_bucket{status="ok",le="2.5"})"), 1);
  EXPECT_EQ(Series(*r, R"(sync_security_duration_seconds_bucket{status="ok",le="1"})"), 0);
  EXPECT_EQ(Series(*r, R"(events_process_duration_seconds_bucket{channel="reroz.container.modify",le="0.025"})"), 1);
  EXPECT_EQ(Series(*r, R"(queue_events_publish_lost_total{channel="reroz.notification.email"})"), 2);
}

TEST(BackendMetrics, HTTPAndPushMetrics) {
  auto r = InitBackendMetrics();
  r->MeasureBytesSentTotal(0);
  r->MeasureBytesSentTotal(-1);
  // Zero and negative sizes leave the counter as it was. The series has no labels and is already
  // written at 0, not missing.
  EXPECT_EQ(Series(*r, "bytes_sent_total"), 0);
  r->MeasureBytesSentTotal(1500);
  EXPECT_EQ(Series(*r, "bytes_sent_total"), 1500);
  r->CountRequest("GET", 200);
  r->CountRequest("POST", 200);
  r->CountRequest("GET", 404);
  // The method is not a label, so the GET and the POST with status 200 add up in one series.
  EXPECT_EQ(Series(*r, R"(http_requests_total{status="200"})"), 2);
  EXPECT_EQ(Series(*r, R"(http_requests_total{status="404"})"), 1);
  r->MeasureRequestDuration("GET", 500, 70ms);
  EXPECT_EQ(Series(*r, R"(http_request_duration_seconds_bucket{status="500",le="0.1"})"), 1);
  r->CountPushSent("fcm");
  r->CountPushSent("fcm");
  r->CountPushErrors("apns");
  EXPECT_EQ(Series(*r, R"(push_request_total{os="fcm"})"), 2);
  EXPECT_EQ(Series(*r, R"(push_errors_total{os="apns"})"), 1);
  r->CountUserSessionCreated();
  EXPECT_EQ(Series(*r, "user_sessions_total"), 1);
}

TEST(BackendMetrics, EveryMetricWithItsHelpAndKindAndPromtoolAcceptsIt) {
  auto r = InitBackendMetrics();
  // Touch every labelled metric so that its family is written.
  r->SetInitialDomainCount(1, 0);
  r->CountSyncSecurity(1, 1, 1);
  r->CountSyncSecurityError(1, 1, 1);
  r->MeasureEventHandlingDuration("s", 1ms);
  r->MeasureSyncSecurityDuration({}, 1ms);
  r->MeasureSyncFaceDuration({}, 1ms);
  r->CountRequest("GET", 200);
  r->MeasureRequestDuration("GET", 200, 1ms);
  r->CountPushSent("fcm");
  r->CountPushErrors("fcm");
  std::string text = r->PromRegistry()->Exposition();
  struct Want {
    const char* name;
    const char* kind;
    const char* help;
  } wants[] = {
      {"user_sessions_total", "counter", "Total user sessions created"},
      {"domains_total", "gauge", "Total domains count"},
      {"security_sync_total", "counter", "Total sync security objects count"},
      {"security_sync_errors_total", "counter", "Total sync security errors count"},
      {"events_process_duration_seconds", "histogram", "Total time to process event from queue"},
      {"sync_security_duration_seconds", "histogram", "Total time taken by sync security method"},
      {"sync_face_duration_seconds", "histogram", "Total time for faces synchronization"},
      {"http_requests_total", "counter", "Total requests served by server"},
      {"bytes_sent_total", "counter", "Total bytes sent to clients"},
      {"http_request_duration_seconds", "histogram", "Duration of serving api calls"},
      {"push_request_total", "counter", "Total push request created"},
      {"push_errors_total", "counter", "Total errors push request created"},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
  };
  for (const auto& w : wants) {
    // The two lines must be adjacent and in this order, as they are searched for as one string.
    EXPECT_NE(text.find(fmt::format("# HELP {} {}\n# TYPE {} {}\n", w.name, w.help, w.name, w.kind)), std::string::npos)
        << w.name;
  }
  for (auto le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
    // The closing quote is part of the search, so the bound "1" can't be satisfied by "10".
    EXPECT_NE(text.find(fmt::format("http_request_duration_seconds_bucket{{status=\"200\",le=\"{}\"}}", le)), std::string::npos)
        << le;
  }

  auto check = zc::testing::PromtoolCheck(text);
  const int status = check.status;
  const std::string& out = check.out;
  // The text parses; the one lint remark is about a name other programs' dashboards rely on.
  EXPECT_EQ(status, 3) << out;
  // The output is compared whole, so a lint remark about any further metric fails the test as
  // well.
  EXPECT_EQ(out, "domains_total non-counter metrics should not have \"_total\" suffix\n");
}

TEST(BackendMetrics, RegistriesAreSeparateAndAClashEndsTheProcess) {
  auto a = InitBackendMetrics();
  auto b = InitBackendMetrics();
  a->CountUserSessionCreated();
  EXPECT_EQ(Series(*a, "user_sessions_total"), 1);
  EXPECT_EQ(Series(*b, "user_sessions_total"), 0);
  // InitBackendMetrics has already registered the push metrics here, so registering them again
  // clashes and exits with code 1. EXPECT_EXIT runs the statement in a child process, which lets
  // the test go on.
  EXPECT_EXIT(NewPushMetrics(*a->PromRegistry()), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(BackendMetrics(*b->PromRegistry()), ::testing::ExitedWithCode(1), "");
}

// Unpacks a whole gzip body in one call. Output beyond the 1 MiB buffer would keep inflate from
// reaching Z_STREAM_END and fail the check. EXPECT is used because ASSERT can't appear in a
// function that returns a value.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size in bits; adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Cuts the buffer to the bytes actually written, dropping the zero padding.
  out.resize(zs.total_out);
  return out;
}

TEST(BackendMetrics, HandlerServesTheExpositionOverHTTP) {
  auto r = InitBackendMetrics();
  r->CountPushSent("apns");
  zc::testing::LoopbackPeer srv(r->Handler());
  httpclient::Request req;
  req.url = srv.URL() + "/metrics";
  auto plain = httpclient::NoRedirectHTTPClient().Do(req);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->status_code, 200);
  EXPECT_EQ(plain->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain->header.Has("Content-Encoding"));
  EXPECT_NE(plain->body.find("push_request_total{os=\"apns\"} 1\n"), std::string::npos);

  // Gzip is neither first in the list nor at full weight, so the handler has to parse the header's
  // entries to pick it.
  req.header.Set("Accept-Encoding", "deflate, gzip;q=0.9");
  auto gz = httpclient::NoRedirectHTTPClient().Do(req);
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->header.Get("Content-Encoding"), "gzip");
  // The client leaves the body compressed, so it is unpacked here before searching.
  std::string text = Gunzip(gz->body);
  EXPECT_NE(text.find("push_request_total{os=\"apns\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);

  // Set replaces the earlier value. A weight of 0 means the coding is not acceptable, so finding
  // the word gzip in the header is not enough to compress.
  req.header.Set("Accept-Encoding", "gzip;q=0");
  auto refused = httpclient::NoRedirectHTTPClient().Do(req);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->header.Has("Content-Encoding"));
}

}  // namespace
}  // namespace zc::metrics
