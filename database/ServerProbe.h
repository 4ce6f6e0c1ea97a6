// Whether the database server answers at all, asked before the login's connect: the
// client library's connect to a server whose packets are dropped (a machine that is
// off) waits for the system's TCP retries, minutes: the library's connect timeout
// does not cover its TCP connect.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace database {

// How long the probe waits for the server's answer to its connect.
constexpr std::chrono::seconds kServerProbeBound{10};

// What a login calls while it waits for a server. Both optional; both run on the
// waiting thread.
struct ConnectWait {
  std::function<bool()> stopAsked;  // true: give up at once (the service is stopping)
  std::function<void()> waiting;    // called at least every 200 ms meanwhile (the watchdog)
};

// A server's host (an IPv6 address without its brackets) and TCP port (digits).
struct ServerAddress {
  std::string host;
  std::string port;
  // "host:port", "[v6 address]:port".
  std::string Text() const;
};

// The server and port the client library connects to for the database name
// `databaseName`, split the way the library splits it: "host:path", "host/port:path",
// "host/service:path", "[IPv6 address]/port:path". The port is 3050 when none is given
// or the service is "gds_db" (the library's defaults; a client configuration file that
// changes them is not read here). nullopt when the library connects to no server
// (a local path, a one-letter node, which on Windows is a drive letter), and when the
// port is not known for sure (any other service name, a URL such as "inet://...", a
// Windows network path): the caller then leaves the connect to the library alone.
// Pure; thread rule: any.
std::optional<ServerAddress> ServerAddressOf(std::string_view databaseName);

enum class ProbeOutcome {
  Answered,  // a TCP connection was made (and closed at once)
  NoAnswer,  // neither an answer nor a refusal within the bound
  Stopped,   // wait.stopAsked ended the wait
  Failed,    // refused, no route, the name does not resolve: the library will say so itself
};

// Connects to `server` and closes again, waiting at most `bound`; `error` gets the
// reason unless it answered. The name lookup before is the system's and is not
// bounded here. Thread rule: any.
ProbeOutcome ProbeServer(const ServerAddress& server, const ConnectWait& wait,
                         std::chrono::milliseconds bound, std::string& error);

}  // namespace database
