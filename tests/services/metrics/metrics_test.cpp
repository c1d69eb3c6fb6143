/*
 * Tests for the metrics code, from number formatting up to pages fetched over HTTP. The lower
 * tests build metric families by hand or collect them from a registry, a histogram or a collector,
 * then compare the text that EncodeText makes of them. The last two start a real server on a port
 * picked at run time and read the process-wide default registry. That registry outlives a test, so
 * they compare differences, use routes of their own or accept a minimum. Calls that return an
 * error are checked with ASSERT_FALSE, because an error converts to true.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>

#include "http/server.h"
#include "services/metrics/billing_metrics.h"
#include "services/metrics/controller/controller.h"
#include "services/metrics/latency_histogram.h"
#include "services/metrics/outbox_commit_metrics.h"
#include "services/metrics/process_collector.h"
#include "services/metrics/registry.h"
#include "services/metrics/request_metrics.h"
#include "test_http.h"

namespace tolldesk::metrics {
namespace {

TEST(MetricsTextTest, ValuesAreWrittenAsTheExpositionExpects) {
  // The table brackets both points where the notation changes: 100000 stays plain but 1e6 becomes
  // 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. The largest 64-bit integer has no
  // exact double and rounds up to 2^64, hence the digits ending in 9552.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {9, "9"},
      {0.05, "0.05"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1048576, "1.048576e+06"},
      {5.332992e6, "5.332992e+06"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text) << value;
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

TEST(MetricsTextTest, FamiliesWithHelpTypeAndEscapedLabels) {
  // b_total stands before a_bytes and must come out that way, so the encoder keeps the order it is
  // given. A family without samples writes nothing, not even its HELP and TYPE lines. Help text
  // escapes newline and backslash; label values escape the double quote as well.
  std::vector<MetricFamily> fams = {
      {"b_total", "Lines\nand \\ slashes.", MetricType::kCounter, {{{{"code", "a\"b\\c\nd"}}, 3}}},
      {"a_bytes", "Size.", MetricType::kGauge, {{{}, 1.5}}},
      {"empty", "Never shown.", MetricType::kGauge, {}},
  };
  EXPECT_EQ(EncodeText(fams),
            "# HELP b_total Lines\\nand \\\\ slashes.\n# TYPE b_total counter\n"
            "b_total{code=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP a_bytes Size.\n# TYPE a_bytes gauge\na_bytes 1.5\n");
}

TEST(MetricsRegistryTest, GathersSortedAndRefusesDuplicates) {
  Registry r;
  // Both the families and the label values are given in reverse order, so the sorted text below
  // can't come from insertion order.
  auto g = std::make_shared<Gauge>("z_gauge", "Z.");
  auto c =
      std::make_shared<CounterVec>("a_total", "A.", "code", std::vector<std::string>{"500", "200"});
  ASSERT_FALSE(r.Register(g));
  ASSERT_FALSE(r.Register(c));
  // The name alone makes a duplicate: the different help text does not help it in.
  EXPECT_TRUE(r.Register(std::make_shared<Gauge>("z_gauge", "again")));
  c->Add("200");
  c->Add("200", 2);
  c->Add("200", -5);  // ignored: counters only grow
  g->Inc();
  g->Inc();
  g->Dec();
  auto fams = r.Gather();
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->size(), 2u);
  // The counter holds 1 + 2 = 3 and the gauge 1 + 1 - 1 = 1. Code 500 was declared but never added
  // to, and still has its zero line.
  EXPECT_EQ(EncodeText(*fams),
            "# HELP a_total A.\n# TYPE a_total counter\na_total{code=\"200\"} 3\n"
            "a_total{code=\"500\"} 0\n# HELP z_gauge Z.\n# TYPE z_gauge gauge\nz_gauge 1\n");
}

// An observation counts in the first bucket whose bound it does not exceed (bounds are
// inclusive, a negative time is zero); buckets are cumulative and the sum is in seconds.
TEST(LatencyHistogramTest, BucketsAreInclusiveAndCumulative) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const double bounds[] = {0.001, 0.01, 0.1};
  LatencyHistogram histogram(bounds);
  // By bucket: -5us and exactly 1ms fall in 0.001, 1.000001ms and 10ms in 0.01, 50ms in 0.1, and
  // 2s only in +Inf, which gives the running counts 2, 4, 5, 6. The sum is 0 + 0.001 + 0.001000001
  // + 0.01 + 0.05 + 2 = 2.062000001, so the negative time takes nothing away.
  for (base::Duration d :
       {base::Duration(-microseconds(5)), base::Duration(microseconds(1000)),
        base::Duration(nanoseconds(1000001)), base::Duration(microseconds(10000)),
        base::Duration(microseconds(50000)), base::Duration(std::chrono::seconds(2))}) {
    histogram.Observe(d);
  }
  MetricFamily family{"op_seconds", "Op.", MetricType::kHistogram, {}};
  histogram.AppendTo(family, {{"route", "/x"}});
  EXPECT_EQ(EncodeText({family}),
            "# HELP op_seconds Op.\n# TYPE op_seconds histogram\n"
            "op_seconds_bucket{route=\"/x\",le=\"0.001\"} 2\n"
            "op_seconds_bucket{route=\"/x\",le=\"0.01\"} 4\n"
            "op_seconds_bucket{route=\"/x\",le=\"0.1\"} 5\n"
            "op_seconds_bucket{route=\"/x\",le=\"+Inf\"} 6\n"
            "op_seconds_sum{route=\"/x\"} 2.062000001\n"
            "op_seconds_count{route=\"/x\"} 6\n");
}

// The fixed label sets are shown at zero before anything happened, so that rates and alerts
// work from the start; an observation moves its own series only.
TEST(GatewayMetricsTest, FixedSeriesStartAtZero) {
  BillingMetrics billing;
  OutboxCommitMetrics commits;
  std::vector<MetricFamily> fams;
  // Both collectors add to the same vector, so one encoded text covers the two.
  ASSERT_FALSE(billing.Collect(fams));
  ASSERT_FALSE(commits.Collect(fams));
  std::string text = EncodeText(fams);
  for (const char* outcome :
       {"ok", "no_service", "unavailable", "timeout", "cancelled", "refused"}) {
    const std::string line =
        "tolldesk_billing_calls_total{outcome=\"" + std::string(outcome) + "\"} 0\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  for (const char* line : {"tolldesk_billing_call_duration_seconds_count 0\n",
                           "tolldesk_outbox_commit_duration_seconds_bucket{le=\"0.0005\"} 0\n",
                           "tolldesk_outbox_commit_failures_total 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }

  // Three seconds is above the 2.5 bound and within 5, so the first of these buckets stays at 0
  // and the second shows 1.
  billing.Observe(domain::billing::CallOutcome::kTimeout, std::chrono::seconds(3));
  // A failed commit is still timed: 2ms lands in the 0.0025 bucket, and false also raises the
  // failure counter.
  commits.Observe(std::chrono::milliseconds(2), false);
  // Collect appends, so without this the zero samples of the first round would stay in the text
  // and could satisfy the check that "ok" is still 0.
  fams.clear();
  ASSERT_FALSE(billing.Collect(fams));
  ASSERT_FALSE(commits.Collect(fams));
  text = EncodeText(fams);
  for (const char* line : {"tolldesk_billing_calls_total{outcome=\"timeout\"} 1\n",
                           "tolldesk_billing_calls_total{outcome=\"ok\"} 0\n",
                           "tolldesk_billing_call_duration_seconds_bucket{le=\"2.5\"} 0\n",
                           "tolldesk_billing_call_duration_seconds_bucket{le=\"5\"} 1\n",
                           "tolldesk_outbox_commit_duration_seconds_bucket{le=\"0.0025\"} 1\n",
                           "tolldesk_outbox_commit_failures_total 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(ProcessCollectorTest, ReadsThisProcess) {
  std::vector<MetricFamily> fams;
  ASSERT_FALSE(ProcessCollector().Collect(fams));
  std::map<std::string, double> v;
  // at(0) throws for a family without samples, which fails the test. Repeated names would collapse
  // in the map, so a size of 7 means seven different names.
  for (const auto& f : fams) v[f.name] = f.samples.at(0).value;
  ASSERT_EQ(v.size(), 7u);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GT(v["process_open_fds"], 2);
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GT(v["process_virtual_memory_max_bytes"], 0);
  double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of a second, so a process started just now may seem to start
  // slightly after now; the extra second allows for that.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  // The lower limit catches a start time that isn't counted from the Unix epoch. It also means the
  // test binary must reach this line within an hour of starting.
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);

  // A process directory that does not exist fails the collection.
  std::vector<MetricFamily> none;
  EXPECT_TRUE(ProcessCollector("/proc/no-such-process").Collect(none));
}

TEST(MetricsPageTest, ServesTheDefaultRegistryAndCountsItself) {
  http::Server server(base::Context::Background());
  controller::New(base::Context::Background(), server);
  ASSERT_FALSE(server.Start(0));
  auto first = testing::Fetch(server.port(), "GET", "/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* name :
       {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
        "process_virtual_memory_bytes gauge", "process_virtual_memory_max_bytes gauge",
        "process_open_fds gauge", "process_max_fds gauge", "process_start_time_seconds gauge",
        "promhttp_metric_handler_requests_total counter",
        "promhttp_metric_handler_requests_in_flight gauge"}) {
    EXPECT_NE(first->body.find(std::string("# TYPE ") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(first->body.find("# HELP process_open_fds Number of open file descriptors.\n"),
            std::string::npos);
  // The page is produced while its own request is still being handled, so the gauge counts that
  // request.
  EXPECT_NE(first->body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
  std::smatch m;
  std::regex ok_count("promhttp_metric_handler_requests_total\\{code=\"200\"\\} (\\d+)\n");
  ASSERT_TRUE(std::regex_search(first->body, m, ok_count));
  // The match refers into first->body and is refilled by the second search, so the number is taken
  // out now.
  int before = std::stoi(m[1]);
  EXPECT_NE(first->body.find("promhttp_metric_handler_requests_total{code=\"503\"} 0\n"),
            std::string::npos);
  auto second = testing::Fetch(server.port(), "GET", "/metrics");
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::regex_search(second->body, m, ok_count));
  // The first request is finished and counted by the time the second page is written, so the total
  // has grown by exactly one.
  EXPECT_EQ(std::stoi(m[1]), before + 1);
}

// Requests through the middleware are counted by the route that served them (never by the
// path a client sent) and status class, and timed in the route's histogram.
TEST(RequestMetricsTest, CountsAndTimesRequestsByRouteAndStatusClass) {
  http::Server server(base::Context::Background());
  server.Use(RequestMetricsMiddleware());
  server.Handle("GET", "/metrics-test/ok",
                [](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                  (void)w.Text(200, "text/plain", "ok");
                  co_return base::Error();
                });
  server.Handle("POST", "/metrics-test/fails",
                [](http::Request&, http::ResponseWriter&) -> base::Async<base::Error> {
                  // The handler writes no response; its returned error is what must show up as 5xx
                  // below.
                  co_return base::Error::New("boom");
                });
  ASSERT_FALSE(server.Start(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::Fetch(server.port(), "GET", "/metrics-test/ok"));
  ASSERT_TRUE(testing::Fetch(server.port(), "POST", "/metrics-test/fails"));
  for (const char* path : {"/metrics-test/a-card-number-0042", "/metrics-test/x?y"}) {
    // Fetch yields a value for any answer, whatever its status, so these unrouted paths pass here
    // and are judged by their 4xx count.
    ASSERT_TRUE(testing::Fetch(server.port(), "GET", path));
  }
  auto families = DefaultRegistry().Gather();
  ASSERT_TRUE(families.has_value());
  const std::string text = EncodeText(*families);
  for (const char* line :
       {"# TYPE tolldesk_http_requests_total counter\n",
        "tolldesk_http_requests_total{code_class=\"2xx\",route=\"/metrics-test/ok\"} 3\n",
        "tolldesk_http_requests_total{code_class=\"5xx\",route=\"/metrics-test/fails\"} 1\n",
        "# TYPE tolldesk_http_request_duration_seconds histogram\n",
        "tolldesk_http_request_duration_seconds_bucket{route=\"/metrics-test/ok\",le=\"+Inf\"} 3\n",
        "tolldesk_http_request_duration_seconds_count{route=\"/metrics-test/ok\"} 3\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Paths no route serves share one label.
  EXPECT_EQ(text.find("a-card-number"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("tolldesk_http_requests_total\\{code_class=\"4xx\",route=\"other\"\\} (\\d+)")));
  // The "other" series is shared by the whole process, so only a minimum can be required: the two
  // requests above.
  EXPECT_GE(std::stoi(m[1]), 2);
  // Buckets count up to the total.
  std::regex bucket(
      "tolldesk_http_request_duration_seconds_bucket\\{route=\"/metrics-test/ok\","
      "le=\"[^\"]+\"\\} (\\d+)\n");
  int last = 0;
  int buckets = 0;
  // Matches come in text order, that is by rising bound, so cumulative counts may never drop from
  // one to the next.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), bucket);
       it != std::sregex_iterator(); ++it, ++buckets) {
    const int n = std::stoi((*it)[1]);
    EXPECT_GE(n, last);
    last = n;
  }
  // One more than the configured bounds, for +Inf. That bucket comes last, so its count must equal
  // the three requests; a pattern that matched nothing would fail here too.
  EXPECT_EQ(buckets, static_cast<int>(LatencyHistogram::kDefaultBuckets.size()) + 1);
  EXPECT_EQ(last, 3);
}

}  // namespace
}  // namespace tolldesk::metrics
