// The Prometheus text of the server's counters.
#include "service/ServerCounters.h"

#include <charconv>
#include <string_view>

#ifndef APB_VERSION
// Stands in when the build passes no version of its own. The text goes between the quotes of a
// label without escaping, so a version holding a quote, a backslash or a line break would spoil
// the exposition.
#define APB_VERSION "unknown"
#endif

namespace service {
namespace {

// Shortest text that reads back as the same double, plain where %g would be
// ("0.0001", "5", "1e-07").
std::string Number(double value) {
  // The shortest form of a double takes at most 24 characters, such as -2.2250738585072014e-308,
  // so 32 leave room and the conversion cannot run out of buffer.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  // std::to_chars writes no terminating zero, so the string is built from the range up to
  // result.ptr.
  return std::string(buffer, result.ptr);
}

// Builds the exposition by appending to one string. The caller keeps the order the format asks
// for: a family's HELP and TYPE lines once, then its samples together before the next family
// starts. Names, help texts and labels go in as given, without escaping.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // The labels come ready-made, as in status="0", without braces. Empty labels leave the braces
  // out altogether.
  void Sample(std::string_view name, std::string_view labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Counts are written as integers, since a double would lose exactness above 2^53. The
  // std::string from to_string selects the overload above, so this does not call itself.
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  void Counter(std::string_view name, std::string_view help, uint64_t value) {
    Family(name, "counter", help);
    Sample(name, {}, value);
  }
  void Gauge(std::string_view name, std::string_view help, uint64_t value) {
    Family(name, "gauge", help);
    Sample(name, {}, value);
  }
  // A summary without quantiles: the count and the sum of durations.
  void Durations(const std::string& name, std::string_view help, uint64_t count, double sum) {
    // Both samples belong to the one family under the bare name, so a reader can divide the growth
    // of _sum by that of _count for a mean duration.
    Family(name, "summary", help);
    Sample(name + "_sum", {}, Number(sum));
    Sample(name + "_count", {}, count);
  }
  // Moves the text out, so it comes last: the object is not meant to be appended to afterwards.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Walks up to the first bound that is not below the duration. 0.0003 passes 0.0001 and 0.00025 and
// stops at 0.0005, bucket 2; 7 seconds passes all 15 bounds and ends at index 15, the extra slot
// of counts.
void PassHistogram::Observe(double seconds) {
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  ++counts[bucket];
  sumSeconds += seconds;
  ++count;
}

const char* BuildVersion() { return APB_VERSION; }

std::string RenderMetricsText(const ServerCounters& c) {
  Exposition e;
  e.Family("apb_build_info", "gauge", "The server's version; always 1.");
  // The version travels in the label because a sample's value can only be a number. The temporary
  // label string lives until the call returns, and Sample has copied it by then.
  e.Sample("apb_build_info", std::string("version=\"") + BuildVersion() + "\"", uint64_t{1});
  e.Gauge("apb_configured",
          "1 once this computer is the designated one and the server serves clients, else 0.",
          c.configured ? 1 : 0);

  e.Counter("apb_records_received_total",
            "Records in accepted batch messages from clients, before the merge.", c.recordsReceived);
  e.Counter("apb_records_accepted_total",
            "Received records the register took (new key or later stamp) and passed on.", c.recordsAccepted);
  e.Counter("apb_records_stale_total", "Received records no later than what the register held: dropped.",
            c.recordsStale);
  e.Family("apb_answers_total", "counter", "Acknowledgements sent to clients, by status (0 accepted).");
  // Each status gets its sample even at zero, so all the series are there from the first
  // rendering.
  for (size_t status = 0; status < c.answersByStatus.size(); ++status) {
    e.Sample("apb_answers_total", "status=\"" + std::to_string(status) + "\"", c.answersByStatus[status]);
  }
  e.Counter("apb_resent_records_total",
            "Records made sendable again for a client: resend window passed or batch answered with an error.",
            c.resentRecords);

  e.Gauge("apb_clients_connected", "Client connections open now.", c.clientsConnected);
  e.Counter("apb_client_connections_total", "Client connections accepted and registered.",
            c.clientConnections);
  // The family is opened by hand because three samples share it; calling Counter for each kind
  // would repeat the HELP and TYPE lines.
  e.Family("apb_catch_ups_total", "counter",
           "Catch-ups begun for client connections, by kind (fallback: the register in place of what was "
           "missed).");
  e.Sample("apb_catch_ups_total", "kind=\"missed\"", c.catchUpsMissed);
  e.Sample("apb_catch_ups_total", "kind=\"register\"", c.catchUpsRegister);
  e.Sample("apb_catch_ups_total", "kind=\"fallback\"", c.catchUpsFallback);
  e.Family("apb_connections_refused_total", "counter",
           "Client connections closed at once when accepted, by cause.");
  e.Sample("apb_connections_refused_total", "cause=\"not_allowed\"", c.refusedNotAllowed);
  e.Sample("apb_connections_refused_total", "cause=\"address_limit\"", c.refusedAddressCap);
  e.Sample("apb_connections_refused_total", "cause=\"connection_limit\"", c.refusedConnectionLimit);
  e.Sample("apb_connections_refused_total", "cause=\"no_descriptor\"", c.refusedNoDescriptor);
  e.Counter("apb_received_bytes_total", "Bytes read from client connections.", c.bytesReceived);
  e.Counter("apb_sent_bytes_total", "Bytes written to client connections (taken by the kernel).",
            c.bytesSent);
  e.Gauge("apb_unsent_output_bytes", "Bytes all client connections hold that the kernel has not taken yet.",
          c.unsentOutputBytes);
  e.Counter("apb_output_budget_closures_total",
            "Client connections closed because the unsent output of all of them passed its hard line.",
            c.outputBudgetClosures);

  e.Gauge("apb_register_records", "Records (keys) in the passage register.", c.registerRecords);
  e.Gauge("apb_queued_records", "Records waiting in all clients' send queues together.", c.queuedRecords);

  e.Counter("apb_state_saves_total", "Saves of the state file tried.", c.saves);
  e.Counter("apb_state_save_failures_total", "Saves of the state file that failed.", c.saveFailures);
  // The count is the same saves value as in apb_state_saves_total, so failed saves count here too.
  e.Durations("apb_state_save_duration_seconds", "Time spent saving the state file.", c.saves,
              c.saveSecondsSum);
  // Written without Gauge, whose integer parameter would cut a save of 0.25 seconds down to 0.
  e.Family("apb_state_save_last_duration_seconds", "gauge", "Duration of the last save of the state file.");
  e.Sample("apb_state_save_last_duration_seconds", {}, Number(c.lastSaveSeconds));
  e.Durations("apb_state_save_snapshot_duration_seconds",
              "Time the loop spent copying the register for a save written on the saver thread.",
              c.saveSnapshots, c.saveSnapshotSecondsSum);
  // Saves that FinishRunningSave waited for are not counted here, so this count can stay below
  // that of the snapshots.
  e.Durations("apb_state_save_takeup_duration_seconds",
              "Time the loop spent taking up a save written on the saver thread (the journal emptied up to "
              "its mark).",
              c.saveTakeUps, c.saveTakeUpSecondsSum);
  // StartSave sets this to 1 and ApplySaveOutcome puts it back to 0 when the outcome is taken up.
  e.Gauge("apb_state_save_in_progress", "1 while a save of the state file is being written.",
          c.saveInProgress);

  e.Counter("apb_journal_appends_total", "Journal appends of a loop turn's accepted records.",
            c.journalAppends);
  e.Counter("apb_journal_append_failures_total", "Journal appends that failed (the turn was taken back).",
            c.journalAppendFailures);
  e.Counter("apb_journal_syncs_total", "Journal appends flushed to the disk (journal policy sync).",
            c.journalSyncs);
  e.Durations("apb_journal_append_duration_seconds", "Time spent appending to the journal, flush included.",
              c.journalAppends, c.journalAppendSecondsSum);

  e.Family("apb_loop_pass_duration_seconds", "histogram",
           "Work of one pass of the supervision loop, its wait excluded.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < PassHistogram::kBounds.size(); ++i) {
    // Turns the separate buckets into running totals: counts of 3, 0 and 2 come out as 3, 3 and 5.
    cumulative += c.loopPass.counts[i];
    e.Sample("apb_loop_pass_duration_seconds_bucket", "le=\"" + Number(PassHistogram::kBounds[i]) + "\"",
             cumulative);
  }
  // Adds the passes above the last bound. Observe raises one bucket and count together, so this
  // total equals the _count sample below, as the histogram format requires.
  cumulative += c.loopPass.counts[PassHistogram::kBounds.size()];
  e.Sample("apb_loop_pass_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
  e.Sample("apb_loop_pass_duration_seconds_sum", {}, Number(c.loopPass.sumSeconds));
  e.Sample("apb_loop_pass_duration_seconds_count", {}, c.loopPass.count);
  return e.Take();
}

}  // namespace service
