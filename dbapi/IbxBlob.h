// A blob on one connection and transaction: create and write, or open and read,
// then close; cancel discards a blob being created. Segments are at most 32767 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbapi/IbxDatabase.h"

namespace database {

// Ownership: owns its blob handle; destroying an open blob cancels a created one and
// closes an opened one, errors swallowed. Refers to its connection and transaction,
// which must outlive it. Thread rule: as IbxDatabase.
class IbxBlob {
 public:
  IbxBlob(IbxDatabase& database, IbxTransaction& transaction);
  ~IbxBlob();
  IbxBlob(const IbxBlob&) = delete;
  IbxBlob& operator=(const IbxBlob&) = delete;

  void Create();                            // isc_create_blob2; throws IbxError
  void Open(BlobId id);                     // isc_open_blob2; throws IbxError
  void Put(const void* data, size_t size);  // isc_put_segment in segments; throws
  uint64_t TotalLength();                   // isc_blob_info; throws
  // Reads up to `size` bytes segment by segment; returns the bytes read (less at
  // the end of the blob). Throws IbxError.
  size_t Get(void* buffer, size_t size);
  // Reads the whole blob when it is at most maxBytes long; throws IbxError otherwise.
  std::string ReadAll(size_t maxBytes);
  void Close();            // isc_close_blob; throws IbxError
  void Cancel() noexcept;  // isc_cancel_blob; errors swallowed

  bool IsOpen() const { return handle_ != 0; }
  BlobId Id() const { return id_; }           // of a created blob: valid after Create
  NativeHandle& Handle() { return handle_; }  // for direct isc_* calls

 private:
  IbxDatabase& database_;
  IbxTransaction& transaction_;
  NativeHandle handle_ = 0;
  BlobId id_ = 0;
  bool created_ = false;
};

}  // namespace database
