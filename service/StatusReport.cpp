// The status report: the figures the server gathered, as one JSON object and as text.
#include "service/StatusReport.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/Clock.h"

namespace service {
namespace {

using nlohmann::json;

// Fractions of a second are dropped. For four-digit years the text is 19 characters, which leaves
// one space in the 20-wide CONNECTED SINCE column.
std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const platform::LocalDateTime local = platform::LocalDateTimeAt(std::chrono::system_clock::to_time_t(t));
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day,
                local.hour, local.minute, local.second);
  return text;
}

// "3d 04:05:06", "04:05:06".
std::string DurationText(int64_t seconds) {
  // 273906 seconds give 3 days, then 76 % 24 = 4 hours, 4565 % 60 = 5 minutes and 6 seconds: "3d
  // 04:05:06". Under one day the day part is left out.
  char text[48];
  const int64_t days = seconds / 86400;
  const auto h = static_cast<int>(seconds / 3600 % 24);
  const auto m = static_cast<int>(seconds / 60 % 60);
  const auto s = static_cast<int>(seconds % 60);
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lldd %02d:%02d:%02d", static_cast<long long>(days), h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
  }
  return text;
}

// Milliseconds as seconds with one decimal: "12.3 s".
std::string SecondsText(uint64_t ms) {
  char text[32];
  // Rounded by printf to one decimal: 12345 ms becomes "12.3 s", and 40 ms becomes "0.0 s".
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string Padded(std::string text, size_t width) {
  // Text as wide as its column or wider is not cut but gets one space, so neighbouring cells never
  // run together; that row merely shifts right. With width 8, "RESENT" gets 2 spaces and a
  // 9-character value gets 1.
  text.append(text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

// The text form: the same figures as the JSON object, for a person.
std::string RenderText(const json& s) {
  // Expects an object made by StatusObject(). The keys are read from a const object, where looking
  // up a missing key is undefined, and get() throws on a value of the wrong type. A key renamed or
  // dropped there must be changed here too.
  std::string t = "apb-server " + s["version"].get<std::string>() + ", pid " +
                  std::to_string(s["pid"].get<long>()) + ", up " +
                  DurationText(s["uptime_s"].get<int64_t>()) + "\n";
  // The branch also protects the reads: of designated_computer and waiting_for one is null, and
  // reading null as a string would throw.
  if (s["configured"].get<bool>()) {
    t += "configured: designated computer " + s["designated_computer"].get<std::string>() + ", port " +
         std::to_string(s["port"].get<int>()) + (s["listening"].get<bool>() ? "" : " (not listening yet)") +
         "\n";
  } else {
    t += "not configured: waiting for " + s["waiting_for"].get<std::string>() + "\n";
  }
  t += "dispatch " + s["dispatch"].get<std::string>() + ", journal " +
       s["journal"]["policy"].get<std::string>() + " (" +
       std::to_string(s["journal"]["bytes"].get<uint64_t>()) + " bytes), register " +
       std::to_string(s["register_records"].get<uint64_t>()) + " records\n";
  t += "unsent output of all clients: " + std::to_string(s["unsent_output_bytes"].get<uint64_t>()) +
       " bytes\n";
  const json& save = s["last_save"];
  if (save.is_null()) {
    t += "last save: none since the start\n";
  } else {
    // Durable is tested before saved, since a durable save is also a saved one. The error follows
    // any of the three outcomes when there is one, so a warning shows up beside a written file
    // too.
    t += "last save: " + save["at"].get<std::string>() + ", " +
         std::to_string(save["duration_ms"].get<int64_t>()) + " ms, " +
         std::to_string(save["records"].get<uint64_t>()) + " records, " +
         (save["durable"].get<bool>() ? std::string("on the disk")
          : save["saved"].get<bool>() ? "written but not known to be on the disk"
                                      : std::string("FAILED")) +
         (save["error"].get<std::string>().empty() ? "" : ": " + save["error"].get<std::string>()) + "\n";
  }
  if (s.value("save_in_progress", false)) t += "save in progress\n";
  const json& aside = s["state_file"]["set_aside"];
  if (!aside.is_null()) {
    t += "STATE FILE SET ASIDE: " + s["state_file"]["path"].get<std::string>() + " could not be loaded (" +
         aside["why"].get<std::string>() + "); kept as " + aside["as"].get<std::string>() + " since " +
         aside["at"].get<std::string>() + ", the register started empty\n";
  }
  const json& clients = s["clients"];
  t += "clients: " + std::to_string(clients.size()) + "\n";
  // Without clients the count line ends the report and no table head is printed.
  if (clients.empty()) return t;
  // Widths, heads and the cells of each row are matched by position. A new column needs an entry
  // in all three, at the same place.
  const size_t widths[] = {24, 20, 10, 8, 6, 8, 8, 8, 10, 10, 10, 8};
  const char* heads[] = {"ADDRESS", "CONNECTED SINCE", "UNSENT",   "OUTSTND",  "BATCH",  "AGE",
                         "UNACKED", "RESENT",          "OUTBYTES", "RECEIVED", "PASSED", "IDLE"};
  for (size_t i = 0; i < std::size(heads); ++i) t += Padded(heads[i], widths[i]);
  while (t.back() == ' ') t.pop_back();
  t += "\n";
  for (const json& c : clients) {
    // Batch id 0 stands for no outstanding batch; BATCH and AGE then show "-", so that an age of 0
    // is not taken for a batch just sent.
    const bool outstanding = c["batch_id"].get<int>() != 0;
    const std::string cells[] = {
        c["address"].get<std::string>(),
        c["connected_since"].get<std::string>(),
        // A count the report had no time for shows the bound it holds: "<=N".
        (c["unsent_exact"].get<bool>() ? "" : "<=") + std::to_string(c["unsent"].get<uint64_t>()),
        std::to_string(c["outstanding"].get<uint64_t>()),
        outstanding ? std::to_string(c["batch_id"].get<int>()) : "-",
        outstanding ? SecondsText(c["batch_age_ms"].get<uint64_t>()) : "-",
        c["unsent"].get<uint64_t>() > 0 ? SecondsText(c["unacknowledged_ms"].get<uint64_t>()) : "-",
        std::to_string(c["resent"].get<uint64_t>()),
        std::to_string(c["output_bytes"].get<uint64_t>()),
        std::to_string(c["received"].get<uint64_t>()),
        std::to_string(c["passed_on"].get<uint64_t>()),
        SecondsText(c["idle_ms"].get<uint64_t>()),
    };
    // The padding after the last cell is stripped next, so lines carry no trailing blanks.
    for (size_t i = 0; i < std::size(cells); ++i) t += Padded(cells[i], widths[i]);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    // Only a connection still catching up carries the word, after the columns.
    if (c["catching_up"].get<bool>()) {
      t += "  catching-up owes " + std::to_string(c["catch_up_owed"].get<uint64_t>());
    }
    t += "\n";
  }
  return t;
}

// Both forms of the report are made from this object, so their figures cannot differ. A part that
// does not apply is set to null rather than left out, which lets a reader rely on the same keys in
// every report.
json StatusObject(const StatusFacts& f) {
  json s;
  s["version"] = f.version;
  s["pid"] = f.pid;
  s["uptime_s"] = f.uptimeSeconds;
  s["configured"] = f.configured;
  if (f.configured) {
    s["designated_computer"] = f.designatedComputer;
    s["waiting_for"] = nullptr;
  } else {
    s["designated_computer"] = nullptr;
    s["waiting_for"] = f.waitingFor;
  }
  s["listening"] = f.listening;
  s["port"] = f.port;
  s["dispatch"] = f.dispatch;
  s["journal"] = {{"policy", f.journalPolicy}, {"bytes", f.journalBytes}};
  s["register_records"] = f.registerRecords;
  s["unsent_output_bytes"] = f.unsentOutputBytes;
  // Without this test a server that has not saved yet would report the default time and a failed
  // save.
  if (f.lastSave.any) {
    s["last_save"] = {{"at", LocalTimeText(f.lastSave.at)},
                      {"duration_ms", f.lastSave.duration.count()},
                      {"records", static_cast<uint64_t>(f.lastSave.records)},
                      {"saved", f.lastSave.saved},
                      {"durable", f.lastSave.durable},
                      {"error", f.lastSave.error}};
  } else {
    s["last_save"] = nullptr;
  }
  s["save_in_progress"] = f.saveInProgress;
  // set_aside starts as null and is replaced below when a file was set aside. The path beside it
  // is the state file's current path from the facts, not the one recorded with the set-aside file.
  s["state_file"] = {{"path", f.stateFilePath}, {"set_aside", nullptr}};
  if (f.setAside.any) {
    s["state_file"]["set_aside"] = {
        {"as", f.setAside.aside}, {"at", LocalTimeText(f.setAside.at)}, {"why", f.setAside.why}};
  }
  json clients = json::array();
  for (const ClientStatus& c : f.clients) {
    // A braced list of key and value pairs becomes one JSON object, so each client is one element
    // of the array.
    clients.push_back({
        {"handle", c.handle},
        {"address", c.address},
        {"connected_since", LocalTimeText(c.connectedSince)},
        {"connected_ms", c.connectedMs},
        {"unsent", c.unsent},
        {"unsent_exact", c.unsentExact},
        {"outstanding", c.outstanding},
        {"batch_id", c.batchId},
        {"batch_age_ms", c.batchAgeMs},
        {"unacknowledged_ms", c.unacknowledgedMs},
        {"resent", c.resent},
        {"output_bytes", c.outputBytes},
        {"received", c.received},
        {"passed_on", c.passedOn},
        {"idle_ms", c.idleMs},
        {"catching_up", c.catchingUp},
        {"catch_up_owed", c.catchUpOwed},
    });
  }
  s["clients"] = std::move(clients);
  return s;
}

}  // namespace

// Text from the system (paths, the database's messages) need not be UTF-8: a byte
// that is not becomes U+FFFD rather than failing the whole report.
std::string StatusJson(const StatusFacts& facts) {
  // An indent of -1 puts the object on one line. Line breaks inside strings are escaped, so the
  // final newline is the only one and marks the end of the reply.
  return StatusObject(facts).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Reads the strings straight from the object without dump(), so bytes that are not UTF-8 appear
// here as they are.
std::string StatusText(const StatusFacts& facts) { return RenderText(StatusObject(facts)); }

}  // namespace service
