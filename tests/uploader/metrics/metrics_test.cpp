/*
 * Drives the metrics registry and the debug listener through their HTTP answers. The registry test
 * scrapes twice, before and after recording, so that it sees which series exist from the start and
 * which appear with their first sample. Each scrape calls the handler directly on an in-memory
 * recorder, while the listener test opens a real loopback port and asks it with the HTTP client.
 */
#include "uploader/metrics/metrics.h"

#include <gtest/gtest.h>

#include "common/env.h"
#include "common/httpclient/client.h"
#include "uploader/metrics/debug.h"

namespace zc::uploader::metrics {
namespace {

std::string Scrape(const MetricsRegistry& m) {
  http::ResponseRecorder rec;
  http::Request req;
  req.method = "GET";
  req.path = "/api/v1/uploader/metrics";
  m.MetricsHandler()(rec, req);
  EXPECT_EQ(rec.Code(), 200);
  return rec.Body();
}

// The added newline pins the end of the line: "bytes_sent_total 7" does not match
// "bytes_sent_total 77".
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(UploaderMetrics, NamesLabelsAndRecording) {
  auto m = InitUploaderMetrics();
  std::string fresh = Scrape(*m);
  // A counter without labels is exported at zero before anything is recorded.
  EXPECT_TRUE(Has(fresh, "bytes_sent_total 0")) << fresh;
  EXPECT_TRUE(Has(fresh, "# HELP bytes_sent_total Total bytes sent to clients"));
  // Labelled metrics show once they have a series.
  EXPECT_EQ(fresh.find("total_processed_files"), std::string::npos);
  EXPECT_EQ(fresh.find("total_processed_file_bytes"), std::string::npos);
  EXPECT_EQ(fresh.find("http_requests_total"), std::string::npos);
  EXPECT_NE(fresh.find("process_resident_memory_bytes"), std::string::npos);

  auto& files = m->GetFileMetrics();
  // Bytes and file counts are separate calls: this one adds 1000 to the byte series, and the
  // CountFile below makes the count 1.
  files.MeasureTotalProcessedFilesBytes(kModeUploaded, 1000, "face");
  files.CountFile(kModeUploaded, "face");
  files.CountFile(kModeDownloaded, kEntityAny);
  // Sizes of zero and below must not create a byte series, which the search for mode="downloaded"
  // after the second scrape confirms.
  files.MeasureTotalProcessedFilesBytes(kModeDownloaded, 0, kEntityAny);
  files.MeasureTotalProcessedFilesBytes(kModeDownloaded, -5, kEntityAny);
  // 30 ms is 0.03 s, between the bounds 0.025 and 0.05. Buckets are cumulative, so le="0.05" reads
  // 1 and le="0.025" stays 0.
  files.RecordThumbnailTime(std::chrono::milliseconds(30), "face");
  m->GetHTTPMetrics().CountRequest(201);
  m->GetHTTPMetrics().MeasureRequestDuration("GET", 201, std::chrono::milliseconds(2));
  m->GetHTTPMetrics().MeasureBytesSentTotal(77);
  // A negative amount is dropped, so the total stays at 77 and not 76.
  m->GetHTTPMetrics().MeasureBytesSentTotal(-1);

  std::string after = Scrape(*m);
  EXPECT_TRUE(Has(after, "# HELP total_processed_files Total processed files uploaded/downloaded by uploader"));
  EXPECT_TRUE(Has(after, "# HELP total_processed_file_bytes Total processed file bytes uploaded/downloaded by uploader"));
  EXPECT_TRUE(Has(after, "# HELP thumbnail_time Thumbnail time"));
  EXPECT_TRUE(Has(after, "# HELP http_request_duration_seconds Duration of serving api calls"));
  EXPECT_TRUE(Has(after, "# HELP http_requests_total Total requests served by uploader"));
  EXPECT_TRUE(Has(after, "total_processed_files{mode=\"uploaded\",entityType=\"face\"} 1")) << after;
  EXPECT_TRUE(Has(after, "total_processed_file_bytes{mode=\"uploaded\",entityType=\"face\"} 1000")) << after;
  EXPECT_TRUE(Has(after, "total_processed_files{mode=\"downloaded\",entityType=\"any\"} 1")) << after;
  EXPECT_EQ(after.find("total_processed_file_bytes{mode=\"downloaded\""), std::string::npos) << after;
  EXPECT_TRUE(Has(after, "thumbnail_time_bucket{mimetype=\"face\",le=\"0.05\"} 1")) << after;
  EXPECT_TRUE(Has(after, "thumbnail_time_bucket{mimetype=\"face\",le=\"0.025\"} 0")) << after;
  EXPECT_TRUE(Has(after, "http_requests_total{status=\"201\"} 1")) << after;
  EXPECT_TRUE(Has(after, "http_request_duration_seconds_count{status=\"201\"} 1")) << after;
  EXPECT_TRUE(Has(after, "bytes_sent_total 77")) << after;
}

TEST(ProfilingListener, LoopbackOnly) {
  const char* argv[] = {"uploader_metrics_test", "--flag"};
  SetProcessArgs(2, argv);
  // Port 0 lets the system pick a free port. The return value is the port really bound, and 0
  // means that nothing listens.
  uint16_t port = RunDebugHandlerIfNeeded("127.0.0.1:0");
  ASSERT_NE(port, 0);
  httpclient::Client client;
  httpclient::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/cmdline";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  // The arguments are joined by a NUL byte, so the length is given: 21 + 1 + 6 = 28. Without it
  // the expected string would end at the NUL.
  EXPECT_EQ(resp->body, std::string("uploader_metrics_test\0--flag", 28));
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/heap";
  resp = client.Do(req);
  ASSERT_TRUE(resp);
  EXPECT_NE(resp->body.find("<malloc"), std::string::npos);
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/profile";
  EXPECT_EQ(client.Do(req)->status_code, 501);
  // A taken port: nothing listens, nothing fails.
  EXPECT_EQ(RunDebugHandlerIfNeeded("127.0.0.1:" + std::to_string(port)), 0);
  // An empty address starts no listener.
  EXPECT_EQ(RunDebugHandlerIfNeeded(""), 0);
}

}  // namespace
}  // namespace zc::uploader::metrics
