// Blobs over isc_create_blob2 / isc_open_blob2 and their segment calls.
#include "dbapi/IbxBlob.h"

#include <cstring>

#include "dbapi/ClientApi.h"
#include "dbapi/IbxError.h"
#include "dbapi/IscStatus.h"

namespace database {
namespace {

// Wraps one client-library blob handle at a time, for either writing or reading. Create and Open
// set the direction in created_, which Put and Get check, so a created blob cannot be read back
// through the same handle and an opened one cannot be written. A written blob is kept by calling
// Close; destroying the object before that discards it. Data moves in pieces of at most kSegment
// bytes, as the segment calls take a 16-bit length.
constexpr size_t kSegment = 32767;  // the largest segment every server takes

bool Failed(const ISC_STATUS* status) { return status[0] == isc_arg_gds && status[1] != 0; }

}  // namespace

IbxBlob::IbxBlob(IbxDatabase& database, IbxTransaction& transaction)
    : database_(database), transaction_(transaction) {}

IbxBlob::~IbxBlob() {
  if (handle_ == 0) return;
  ISC_STATUS_ARRAY status = {};
  // A successful close zeroes handle_, so Cancel then runs only for a created blob or after a
  // close that failed.
  if (!created_) Api().isc_close_blob(status, &handle_);
  if (handle_ != 0) Cancel();
}

void IbxBlob::Create() {
  if (handle_ != 0) throw IbxError("blob is already open");
  ISC_STATUS_ARRAY status = {};
  isc_db_handle db = database_.Handle();
  isc_tr_handle tr = transaction_.Handle();
  ISC_QUAD quad = {};
  isc_blob_handle handle = 0;
  if (Api().isc_create_blob2(status, &db, &tr, &handle, &quad, 0, nullptr) != 0)
    ThrowIscError(status, "cannot create blob");
  // Members change only after the call succeeded, so a failed create leaves the object closed.
  handle_ = handle;
  created_ = true;
  std::memcpy(&id_, &quad, sizeof id_);
}

void IbxBlob::Open(BlobId id) {
  if (handle_ != 0) throw IbxError("blob is already open");
  ISC_STATUS_ARRAY status = {};
  isc_db_handle db = database_.Handle();
  isc_tr_handle tr = transaction_.Handle();
  ISC_QUAD quad;
  std::memcpy(&quad, &id, sizeof quad);
  isc_blob_handle handle = 0;
  if (Api().isc_open_blob2(status, &db, &tr, &handle, &quad, 0, nullptr) != 0)
    ThrowIscError(status, "cannot open blob");
  handle_ = handle;
  created_ = false;
  id_ = id;
}

void IbxBlob::Put(const void* data, size_t size) {
  if (handle_ == 0 || !created_) throw IbxError("blob is not open for writing");
  const char* p = static_cast<const char*>(data);
  // 70000 bytes go out as segments of 32767, 32767 and 4466; a size of zero writes nothing.
  while (size > 0) {
    const size_t n = size < kSegment ? size : kSegment;
    ISC_STATUS_ARRAY status = {};
    if (Api().isc_put_segment(status, &handle_, static_cast<unsigned short>(n), p) != 0)
      ThrowIscError(status, "cannot write blob");
    p += n;
    size -= n;
  }
}

uint64_t IbxBlob::TotalLength() {
  if (handle_ == 0) throw IbxError("blob is not open");
  static const char items[] = {isc_info_blob_total_length};
  char result[32] = {};
  ISC_STATUS_ARRAY status = {};
  if (Api().isc_blob_info(status, &handle_, sizeof items, items, sizeof result, result) != 0) {
    ThrowIscError(status, "cannot read blob information");
  }
  // Reply: item, 2-byte length, value; every length is checked against the buffer.
  size_t pos = 0;
  // A length of 70000 can arrive as the item byte, 04 00, then 70 11 01 00 in hex, low byte first:
  // len is 4 and the value starts at pos + 3. Other items are stepped over by their length, and a
  // reply that ends or is cut short falls through to the throw.
  while (pos < sizeof result && result[pos] != isc_info_end) {
    const char item = result[pos];
    if (pos + 3 > sizeof result) break;
    const int len = static_cast<int>(Api().isc_vax_integer(result + pos + 1, 2));
    if (len < 0 || pos + 3 + static_cast<size_t>(len) > sizeof result) break;
    if (item == isc_info_blob_total_length && len >= 1 && len <= 8) {
      const ISC_INT64 value = Api().isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(result + pos + 3),
                                                         static_cast<short>(len));
      if (value < 0) break;
      return static_cast<uint64_t>(value);
    }
    pos += 3 + static_cast<size_t>(len);
  }
  throw IbxError("blob information holds no total length");
}

size_t IbxBlob::Get(void* buffer, size_t size) {
  if (handle_ == 0 || created_) throw IbxError("blob is not open for reading");
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const size_t ask = size - done < kSegment ? size - done : kSegment;
    unsigned short got = 0;
    ISC_STATUS_ARRAY status = {};
    const ISC_STATUS r =
        Api().isc_get_segment(status, &handle_, &got, static_cast<unsigned short>(ask), p + done);
    if (got > ask) got = static_cast<unsigned short>(ask);  // never trust a length beyond what was asked
    done += got;
    // The end of the blob stops the loop with fewer bytes than asked. isc_segment is no error: the
    // segment was longer than the piece asked for, and the next round fetches its rest.
    if (r == isc_segstr_eof) break;
    if (r != 0 && r != isc_segment) ThrowIscError(status, "cannot read blob");
    if (r == 0 && Failed(status)) ThrowIscError(status, "cannot read blob");
  }
  return done;
}

std::string IbxBlob::ReadAll(size_t maxBytes) {
  const uint64_t total = TotalLength();
  if (total > maxBytes)
    throw IbxError("blob of " + std::to_string(total) + " bytes exceeds the limit of " +
                   std::to_string(maxBytes));
  std::string data(static_cast<size_t>(total), '\0');
  data.resize(Get(data.data(), data.size()));
  return data;
}

void IbxBlob::Close() {
  if (handle_ == 0) return;
  ISC_STATUS_ARRAY status = {};
  // A failure throws before handle_ is cleared, so the destructor can still try to get rid of the
  // blob.
  if (Api().isc_close_blob(status, &handle_) != 0) ThrowIscError(status, "cannot close blob");
  handle_ = 0;
}

void IbxBlob::Cancel() noexcept {
  if (handle_ == 0) return;
  // Without the entry point (some libraries lack it) the blob is left to its
  // transaction, which discards an uncommitted blob by itself.
  if (const ClientApi& api = Api(); api.isc_cancel_blob != nullptr) {
    ISC_STATUS_ARRAY status = {};
    api.isc_cancel_blob(status, &handle_);
  }
  handle_ = 0;  // a failed cancel leaves nothing this object could do with the handle
}

}  // namespace database
