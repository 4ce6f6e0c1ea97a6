// The connection and transaction objects over isc_attach_database & co.
#include "database/IbxDatabase.h"

#include <ibase.h>

#include <type_traits>

#include "database/IbxError.h"
#include "database/IbxStatement.h"

namespace database {

static_assert(std::is_same_v<NativeHandle, FB_API_HANDLE>, "NativeHandle must be the client library's handle");
static_assert(sizeof(BlobId) == sizeof(ISC_QUAD), "a blob id holds exactly an ISC_QUAD");

}  // namespace database
