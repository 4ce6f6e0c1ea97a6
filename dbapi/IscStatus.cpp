// The translation of isc status vectors into text: the one place that does it.
#include "dbapi/IscStatus.h"

#include <type_traits>

#include "dbapi/ClientApi.h"
#include "dbapi/IbxError.h"

namespace database {

static_assert(std::is_same_v<ISC_STATUS, intptr_t>, "the layer passes status vectors as intptr_t*");

std::string IscStatusText(const intptr_t* status) {
  std::string text;
  if (status == nullptr || status[0] != isc_arg_gds || status[1] == 0) return text;
  // A library without fb_interpret (InterBase's) leaves the number alone.
  const ClientApi* api = ClientLibraryLoaded() ? &Api() : nullptr;
  const ISC_STATUS* p = status;
  char buffer[1024];
  // fb_interpret walks the vector one message at a time; 100 messages is far more
  // than a status vector of 20 entries can hold, so the loop always ends.
  for (int guard = 0; guard < 100 && api != nullptr && api->fb_interpret != nullptr; ++guard) {
    const ISC_LONG n = api->fb_interpret(buffer, sizeof buffer, &p);
    if (n <= 0) break;
    if (!text.empty()) text += "; ";
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.empty()) text = "client library error " + std::to_string(status[1]);
  return text;
}

void ThrowIscError(const intptr_t* status, std::string_view context) {
  std::string text(context);
  const std::string detail = IscStatusText(status);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  const int32_t sqlCode =
      status != nullptr && ClientLibraryLoaded() ? static_cast<int32_t>(Api().isc_sqlcode(status)) : 0;
  const int64_t iscCode = status != nullptr && status[0] == isc_arg_gds ? status[1] : 0;
  throw IbxError(text, sqlCode, iscCode);
}

}  // namespace database
