/* A stand-in for the database client DLL in the loader's tests: it exports every
   entry point the loader requires, under the names gds32.dll exports, and does
   nothing; the tests only load it and look the names up, they never call one. Built
   for each bitness (tests/dbapi/CMakeLists.txt), so that a program of one bitness
   meets a library of the other. */
#define STAND_IN(name) \
  __declspec(dllexport) int name(void) { return 1; }

STAND_IN(isc_attach_database)
STAND_IN(isc_blob_info)
STAND_IN(isc_cancel_events)
STAND_IN(isc_close_blob)
STAND_IN(isc_commit_transaction)
STAND_IN(isc_create_blob2)
STAND_IN(isc_create_database)
STAND_IN(isc_database_info)
STAND_IN(isc_decode_sql_date)
STAND_IN(isc_decode_sql_time)
STAND_IN(isc_decode_timestamp)
STAND_IN(isc_detach_database)
STAND_IN(isc_drop_database)
STAND_IN(isc_dsql_allocate_statement)
STAND_IN(isc_dsql_describe)
STAND_IN(isc_dsql_describe_bind)
STAND_IN(isc_dsql_execute)
STAND_IN(isc_dsql_execute2)
STAND_IN(isc_dsql_execute_immediate)
STAND_IN(isc_dsql_fetch)
STAND_IN(isc_dsql_free_statement)
STAND_IN(isc_dsql_prepare)
STAND_IN(isc_dsql_sql_info)
STAND_IN(isc_event_block)
STAND_IN(isc_event_counts)
STAND_IN(isc_free)
STAND_IN(isc_get_segment)
STAND_IN(isc_open_blob2)
STAND_IN(isc_portable_integer)
STAND_IN(isc_put_segment)
STAND_IN(isc_que_events)
STAND_IN(isc_rollback_transaction)
STAND_IN(isc_sqlcode)
STAND_IN(isc_start_transaction)
STAND_IN(isc_vax_integer)
