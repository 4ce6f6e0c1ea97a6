// The translation of the client library's isc status vectors into text and into
// IbxError: the one place that does it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace database {

// The text of an isc status vector (ISC_STATUS is intptr_t in the client library):
// every message of the vector, joined by "; ". Empty for a vector without error.
// Thread rule: any thread.
std::string IscStatusText(const intptr_t* status);

// Throws IbxError for a status vector that holds an error: "<context>: <text>".
[[noreturn]] void ThrowIscError(const intptr_t* status, std::string_view context);

}  // namespace database
