// Where the service's configuration comes from: the computer designated to run the
// anti-passback server and the port it listens on. The installation database is the
// shipped source (DatabaseConfiguration); tests and benchmarks plug in a fixed one.
// Thread rule: a source is used by the service's worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace service {

struct Configuration {
  std::string designatedComputer;  // as stored; compared exactly with this computer's name
  int32_t port = 1250;             // the listener uses its low 16 bits
};

// Why a source has no configuration yet. Each is tried again at the next tick.
enum class ConfigurationWait {
  DatabaseUnreachable,   // the database did not answer the start-up login (detail: why, when known)
  NoClientLibrary,       // no database client library this program can load (detail: what stands in the way)
  LoginRefused,          // it answered and refused the login
  ReaderFailed,          // the settings table could not be read (detail: what failed)
  NoDesignatedComputer,  // no designated computer is configured
  Failed,                // anything else (detail: what)
};

// The answer of one attempt: the configuration, or why not yet.
struct ConfigurationReading {
  std::optional<Configuration> configuration;
  ConfigurationWait why = ConfigurationWait::Failed;  // when there is no configuration
  std::string detail;
  bool pauseBeforeRetry = false;  // the database failed: the next attempt waits a while
};

// What an attempt that waits for a peer calls meanwhile (the database login waiting
// for a server that does not answer): `stopAsked` true ends the wait at once, and
// `waiting` is called every fraction of a second, which keeps the service's watchdog
// fed. Both run on the worker thread, inside Read.
struct SourceWait {
  std::function<bool()> stopAsked;
  std::function<void()> waiting;
};

class ConfigurationSource {
 public:
  virtual ~ConfigurationSource() = default;
  // One attempt to find the configuration; may throw (the gate logs it as a failure).
  virtual ConfigurationReading Read() = 0;
  // Set by the server that asks this source, before the first Read.
  void SetWait(SourceWait wait) { wait_ = std::move(wait); }

 protected:
  const SourceWait& Wait() const { return wait_; }

 private:
  SourceWait wait_;
};

// The installation database. Each Read is one whole database session: the start-up
// login as "SYSTEM" (which also makes the program a subscriber of the installation's
// message exchange), the settings ANTIPASSBACK/TorvaneComp and TorvanePort (1250 when
// absent), and the logout. The session, with the master module and the exchange
// client it holds, never outlives the call. A server that gives no answer fails the
// login within database::kServerProbeBound (10 s), or at once when a stop is asked.
class DatabaseConfiguration final : public ConfigurationSource {
 public:
  ConfigurationReading Read() override;
};

// A configuration without a database: this computer designated, on `port`; with no
// port, never a configuration (NoDesignatedComputer). For tests and benchmarks.
class FixedConfiguration final : public ConfigurationSource {
 public:
  explicit FixedConfiguration(std::optional<int32_t> port) : port_(port) {}
  ConfigurationReading Read() override;

 private:
  std::optional<int32_t> port_;
};

}  // namespace service
