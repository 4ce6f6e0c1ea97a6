// The client library's isc_* entry points as one table of function pointers, filled
// at run time from the library found by name, so that no program needs the library
// (or an import library) to link. Every call of the client API goes through Api().
// Include only from implementation files: it brings in the client library's header.
#pragma once

#include <ibase.h>

#include <string>
#include <vector>

// The entry points a working connection needs: a library that lacks one is not used.
// clang-format off
#define APB_CLIENT_API_REQUIRED(X)                                                                       \
  X(isc_attach_database) X(isc_blob_info) X(isc_cancel_events) X(isc_close_blob)                        \
  X(isc_commit_transaction) X(isc_create_blob2) X(isc_create_database) X(isc_database_info)             \
  X(isc_decode_sql_date) X(isc_decode_sql_time) X(isc_decode_timestamp) X(isc_detach_database)          \
  X(isc_drop_database) X(isc_dsql_allocate_statement) X(isc_dsql_describe) X(isc_dsql_describe_bind)   \
  X(isc_dsql_execute) X(isc_dsql_execute2) X(isc_dsql_execute_immediate) X(isc_dsql_fetch)              \
  X(isc_dsql_free_statement) X(isc_dsql_prepare) X(isc_dsql_sql_info) X(isc_event_block)                \
  X(isc_event_counts) X(isc_free) X(isc_get_segment) X(isc_open_blob2) X(isc_portable_integer)          \
  X(isc_put_segment) X(isc_que_events) X(isc_rollback_transaction) X(isc_sqlcode)                       \
  X(isc_start_transaction) X(isc_vax_integer)

// Entry points some client libraries lack (InterBase's gds32.dll has no fb_interpret);
// nullptr then, and the callers do without: an error's text falls back to its number,
// a blob cancel only forgets the handle.
#define APB_CLIENT_API_OPTIONAL(X) X(fb_interpret) X(isc_cancel_blob)
// clang-format on

namespace database {

// Member names are the entry points' own names: Api().isc_attach_database(...).
struct ClientApi {
#define APB_CLIENT_API_MEMBER(name) decltype(&::name) name = nullptr;
  APB_CLIENT_API_REQUIRED(APB_CLIENT_API_MEMBER)
  APB_CLIENT_API_OPTIONAL(APB_CLIENT_API_MEMBER)
#undef APB_CLIENT_API_MEMBER
};

// The outcome of looking for a client library under a list of names.
struct ClientApiLoad {
  bool loaded = false;
  std::string library;  // the name that was loaded; empty when none
  // One line for the system log: the library loaded, or that none was found, with
  // every name tried and why it was not used (cannot be opened; built for the other
  // bitness; the first required entry point it lacks).
  std::string report;
  // When none was loaded, what stands in the way, in a few words for the status:
  // "NAME is a 32-bit library; this is the 64-bit server: install the 64-bit client
  // or use the 32-bit server" (or the mirror sentence) for the first name that finds
  // a library of the other bitness, else "client library not found (tried NAMES)".
  std::string problem;
  ClientApi api;  // filled when loaded; all nullptr otherwise
};

// Tries `names` in order and fills the table from the first library that opens and
// exports every required entry point; that library stays loaded for the life of the
// process. Logs nothing. Thread rule: any thread.
ClientApiLoad LoadClientApi(const std::vector<std::string>& names);

// The process's table, under platform::DatabaseClientLibraryNames(). Until a library
// has loaded, every call of these three looks again (so a client installed while the
// server waits at the start-up gate is taken at the gate's next pass), and the report
// is logged when it differs from the last one (info when loaded, error when not);
// once one has loaded, the table is fixed for the process's life. Any thread.
// Api() throws IbxError (the text names the library names tried, and a library of the
// other bitness) when none is loaded.
const ClientApi& Api();
bool ClientLibraryLoaded();
// The outcome of the last look (its report, problem, the library's name).
ClientApiLoad ClientLibraryLoad();

}  // namespace database
