// The Prometheus text of the server's counters: its structure, where each counter
// lands, and the loop-pass histogram.
#include "service/ServerCounters.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HttpClient.h"

namespace {

using service::PassHistogram;
using service::RenderMetricsText;
using service::ServerCounters;
using testing_support::SampleValue;

// One metric family as the parser collects it. The type stays empty when no TYPE line names the
// family, and help stays false when no HELP line does, so the tests can tell a missing declaration
// from a present one.
struct Family {
  std::string type;
  bool help = false;
  std::vector<std::string> samples;  // "name{labels} value" lines, in order
};

// The families of an exposition by name; fails the test on a line that is neither a
// HELP or TYPE comment nor a sample of the family declared last.
std::map<std::string, Family> ParseFamilies(const std::string& text) {
  std::map<std::string, Family> families;
  std::istringstream in(text);
  std::string line;
  // Empty until the first HELP line, so a sample that comes before any declaration matches no
  // family and fails the check below.
  std::string current;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix is 7 characters long, so the name runs from index 7 to the next space. Without
      // a further space the count is huge and substr stops at the end of the line.
      current = line.substr(7, line.find(' ', 7) - 7);
      // Has to come before the next line, whose operator[] creates the entry and would make the
      // count 1.
      EXPECT_EQ(families.count(current), 0u) << "family declared twice: " << current;
      families[current].help = true;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      // Only a HELP line moves the current family on, so a TYPE line must follow the HELP of the
      // same name.
      EXPECT_EQ(name, current) << "TYPE without its HELP: " << line;
      families[name].type = line.substr(line.rfind(' ') + 1);
    } else {
      // The name ends at the label brace or, without labels, at the space before the value:
      // apb_answers_total{status="0"} 104 gives apb_answers_total.
      const std::string name = line.substr(0, line.find_first_of("{ "));
      // The suffixed names are accepted by the type read so far, so TYPE has to precede the
      // samples. A summary may add _sum and _count, a histogram also _bucket; a counter or gauge
      // has to use the bare family name.
      const bool ofCurrent =
          name == current ||
          (families[current].type == "histogram" &&
           (name == current + "_bucket" || name == current + "_sum" || name == current + "_count")) ||
          (families[current].type == "summary" && (name == current + "_sum" || name == current + "_count"));
      EXPECT_TRUE(ofCurrent) << "sample outside its family: " << line;
      families[current].samples.push_back(line);
    }
  }
  return families;
}

TEST(MetricsTextTest, EveryFamilyIsNamedTypedAndDescribed) {
  // Counters left at their defaults: a family must show a sample even when nothing has been
  // counted yet.
  const std::string text = RenderMetricsText(ServerCounters{});
  // Fatal, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::set<std::string> types{"counter", "gauge", "histogram", "summary"};
  for (const auto& [name, family] : ParseFamilies(text)) {
    EXPECT_EQ(name.rfind("apb_", 0), 0u) << name;
    EXPECT_TRUE(family.help) << name;
    EXPECT_EQ(types.count(family.type), 1u) << name << " " << family.type;
    EXPECT_FALSE(family.samples.empty()) << name;
    // Counters end in _total and nothing else does; durations are in seconds.
    EXPECT_EQ(family.type == "counter", name.ends_with("_total")) << name;
    if (name.find("duration") != std::string::npos) {
      EXPECT_TRUE(name.ends_with("_seconds")) << name;
    }
  }
}

// Each counter shows up under its own name and labels, and nowhere else: every field
// gets a distinct value and each sample must show exactly its field's value.
TEST(MetricsTextTest, EachCounterLandsInItsOwnSample) {
  ServerCounters c;
  c.recordsReceived = 101;
  c.recordsAccepted = 102;
  c.recordsStale = 103;
  // The index is the status: element 0 lands in status="0" as 104, element 4 in status="4" as 108.
  c.answersByStatus = {104, 105, 106, 107, 108};
  c.resentRecords = 109;
  c.clientConnections = 110;
  c.refusedNotAllowed = 111;
  c.refusedAddressCap = 112;
  c.refusedConnectionLimit = 113;
  c.refusedNoDescriptor = 114;
  c.bytesReceived = 115;
  c.bytesSent = 116;
  // Shown twice, as the saves counter and as the _count of the save duration; journalAppends below
  // is doubled in the same way.
  c.saves = 117;
  c.saveFailures = 118;
  // The seconds used here are sums of powers of two, which a double holds exactly, so the
  // comparison further down can ask for equality.
  c.saveSecondsSum = 1.25;
  c.lastSaveSeconds = 0.5;
  c.saveSnapshots = 130;
  c.saveSnapshotSecondsSum = 0.25;
  c.saveTakeUps = 131;
  c.saveTakeUpSecondsSum = 0.125;
  c.saveInProgress = 1;
  c.journalAppends = 119;
  c.journalAppendFailures = 120;
  c.journalSyncs = 121;
  c.journalAppendSecondsSum = 2.75;
  c.configured = true;
  c.clientsConnected = 122;
  c.registerRecords = 123;
  c.queuedRecords = 124;
  c.unsentOutputBytes = 125;
  c.outputBudgetClosures = 126;
  c.catchUpsMissed = 127;
  c.catchUpsRegister = 128;
  c.catchUpsFallback = 129;
  const std::string text = RenderMetricsText(c);
  const std::map<std::string, double> expected{
      {"apb_records_received_total", 101},
      {"apb_records_accepted_total", 102},
      {"apb_records_stale_total", 103},
      {"apb_answers_total{status=\"0\"}", 104},
      {"apb_answers_total{status=\"1\"}", 105},
      {"apb_answers_total{status=\"2\"}", 106},
      {"apb_answers_total{status=\"3\"}", 107},
      {"apb_answers_total{status=\"4\"}", 108},
      {"apb_resent_records_total", 109},
      {"apb_client_connections_total", 110},
      {"apb_connections_refused_total{cause=\"not_allowed\"}", 111},
      {"apb_connections_refused_total{cause=\"address_limit\"}", 112},
      {"apb_connections_refused_total{cause=\"connection_limit\"}", 113},
      {"apb_connections_refused_total{cause=\"no_descriptor\"}", 114},
      {"apb_received_bytes_total", 115},
      {"apb_sent_bytes_total", 116},
      {"apb_state_saves_total", 117},
      {"apb_state_save_failures_total", 118},
      {"apb_state_save_duration_seconds_count", 117},
      {"apb_state_save_duration_seconds_sum", 1.25},
      {"apb_state_save_last_duration_seconds", 0.5},
      {"apb_state_save_snapshot_duration_seconds_count", 130},
      {"apb_state_save_snapshot_duration_seconds_sum", 0.25},
      {"apb_state_save_takeup_duration_seconds_count", 131},
      {"apb_state_save_takeup_duration_seconds_sum", 0.125},
      {"apb_state_save_in_progress", 1},
      {"apb_journal_appends_total", 119},
      {"apb_journal_append_failures_total", 120},
      {"apb_journal_syncs_total", 121},
      {"apb_journal_append_duration_seconds_count", 119},
      {"apb_journal_append_duration_seconds_sum", 2.75},
      {"apb_configured", 1},
      {"apb_clients_connected", 122},
      {"apb_register_records", 123},
      {"apb_queued_records", 124},
      {"apb_unsent_output_bytes", 125},
      {"apb_output_budget_closures_total", 126},
      {"apb_catch_ups_total{kind=\"missed\"}", 127},
      {"apb_catch_ups_total{kind=\"register\"}", 128},
      {"apb_catch_ups_total{kind=\"fallback\"}", 129},
      {"apb_build_info{version=\"" + std::string(service::BuildVersion()) + "\"}", 1},
  };
  for (const auto& [sample, value] : expected) {
    const auto shown = SampleValue(text, sample);
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(shown.has_value()) << sample << "\n" << text;
    EXPECT_EQ(*shown, value) << sample;
  }
  // No sample outside the table but the loop histogram's.
  size_t others = 0;
  for (const auto& [name, family] : ParseFamilies(text)) {
    if (name != "apb_loop_pass_duration_seconds") others += family.samples.size();
  }
  // The loop above found each expected sample, so an equal total leaves no room for an unexpected
  // or repeated one. A new counter therefore needs a row in the table.
  EXPECT_EQ(others, expected.size());
}

// Observations at, just above and far beyond the bounds: upper bounds are inclusive,
// buckets are rendered cumulative, +Inf holds every pass, _count and _sum agree.
TEST(MetricsTextTest, LoopPassHistogramIsCumulativeWithInclusiveBounds) {
  struct Case {
    double seconds;
    const char* smallestBucket;  // the first le="..." that counts it
  };
  // 0.0001 sits on its bound and counts there, while 0.00010001 is just past it and moves on to
  // 0.00025. 5.0001 exceeds the last finite bound and is held by +Inf alone.
  const Case cases[] = {
      {0.0, "0.0001"}, {0.0001, "0.0001"}, {0.00010001, "0.00025"}, {0.003, "0.005"}, {1.0, "1"},
      {4.9, "5"},      {5.0, "5"},         {5.0001, "+Inf"},        {3600, "+Inf"},
  };
  for (const Case& c : cases) {
    // Fresh counters for each case, so the histogram holds a single pass and a bucket can only
    // show 0 or 1.
    ServerCounters counters;
    counters.loopPass.Observe(c.seconds);
    const std::string text = RenderMetricsText(counters);
    bool reached = false;
    for (const double bound : PassHistogram::kBounds) {
      // Default stream formatting turns 1.0 into "1" and 0.0001 into "0.0001"; the rendered labels
      // have to be spelled the same way to be found.
      std::ostringstream le;
      le << bound;
      const auto v = SampleValue(text, "apb_loop_pass_duration_seconds_bucket{le=\"" + le.str() + "\"}");
      ASSERT_TRUE(v.has_value()) << le.str() << "\n" << text;
      // Stays true once the named bucket is met, which is what cumulative means: for 0.003 the
      // buckets below 0.005 show 0, and 0.005 and those after it show 1. For "+Inf" no finite
      // bound matches and they all show 0.
      reached = reached || le.str() == c.smallestBucket;
      EXPECT_EQ(*v, reached ? 1 : 0) << c.seconds << " in le=" << le.str();
    }
    // An empty optional compares unequal to 1.0, so a missing sample fails here without being
    // dereferenced.
    EXPECT_EQ(SampleValue(text, "apb_loop_pass_duration_seconds_bucket{le=\"+Inf\"}"), 1.0) << c.seconds;
    EXPECT_EQ(SampleValue(text, "apb_loop_pass_duration_seconds_count"), 1.0) << c.seconds;
    EXPECT_DOUBLE_EQ(*SampleValue(text, "apb_loop_pass_duration_seconds_sum"), c.seconds);
  }

  // Many passes: every bucket at least the one before it, +Inf equal to _count.
  ServerCounters counters;
  // Spreads the passes from 0 to 6.993 seconds: the first 715 (up to 4.998) fall within the 5
  // second bound, the other 285 only in +Inf.
  for (int i = 0; i < 1000; ++i) counters.loopPass.Observe(i * 0.007);
  const std::string text = RenderMetricsText(counters);
  // Copied by value because the map is a temporary that dies with this statement; a reference into
  // it would dangle.
  const Family family = ParseFamilies(text)["apb_loop_pass_duration_seconds"];
  EXPECT_EQ(family.type, "histogram");
  double previous = 0;
  size_t buckets = 0;
  for (const std::string& sample : family.samples) {
    // Leaves out _sum and _count, which are not part of the rising sequence.
    if (sample.find("_bucket{") == std::string::npos) continue;
    const double v = std::stod(sample.substr(sample.rfind(' ') + 1));
    EXPECT_GE(v, previous) << sample;
    previous = v;
    ++buckets;
  }
  // One more than the finite bounds, for +Inf.
  EXPECT_EQ(buckets, PassHistogram::kBounds.size() + 1);
  // Holds the last bucket rendered. The 5 second bucket reaches only 715, so 1000 also shows that
  // +Inf comes last.
  EXPECT_EQ(previous, 1000);
  EXPECT_EQ(SampleValue(text, "apb_loop_pass_duration_seconds_count"), 1000.0);
}

}  // namespace
