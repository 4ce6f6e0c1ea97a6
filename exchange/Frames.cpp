// Frame views, the serialiser and frame copies.
#include "exchange/Frames.h"

#include <cstring>
#include <stdexcept>

namespace exchange {
namespace {

// Turns frame bytes into bounds-checked views, builds frames from separate fields, and makes owned
// copies. ViewFrame and MakeFrame compute the same offsets from the length words, so a change to
// the layout must be made in both. TFrameHolder copies a viewed frame into its own block and runs
// ViewFrame on the result. Words are put together byte by byte, so neither host byte order nor
// alignment matters.
uint32_t ReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void WriteWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Length of a text field's text: up to its first NUL, at most `declared` bytes.
uint32_t TextLength(const uint8_t* field, uint32_t declared) {
  // A field declared as 5 bytes holding "AB", NUL, "xx" gives 2.
  const void* nul = std::memchr(field, 0, declared);
  return nul == nullptr ? declared : static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - field);
}

}  // namespace

// The index is not checked; the caller keeps it within 0..9.
uint32_t TFrameView::HeaderWord(int i) const { return ReadWord(Header + 4 * i); }

bool ViewFrame(const uint8_t* bytes, size_t available, TFrameView& view) {
  if (bytes == nullptr || available < kFrameHeaderSize) return false;
  const uint64_t total = ReadWord(bytes);
  if (total > available) return false;
  const uint32_t keyLen = ReadWord(bytes + 24);
  const uint32_t origLen = ReadWord(bytes + 28);
  const uint32_t recvLen = ReadWord(bytes + 32);
  const uint32_t dataLen = ReadWord(bytes + 36);
  // 64-bit sums of 32-bit words: no overflow is possible.
  const uint64_t origAt = kFrameHeaderSize;
  const uint64_t recvAt = origAt + RoundUp4(uint64_t{origLen} + 1);
  const uint64_t keyAt = recvAt + RoundUp4(uint64_t{recvLen} + 1);
  const uint64_t dataAt = keyAt + RoundUp4(uint64_t{keyLen} + 1);
  const uint64_t end = dataAt + RoundUp4(dataLen);
  // Lengths 3, 4, 0 and 5 for originator, receiver, key and data put the fields at 40, 44, 52 and
  // 56 and the end at 64. The end is at least 52, so a total of 0 fails here and ParseFrames moves
  // forward with every accepted frame.
  if (end != total) return false;  // also keeps every field inside `available`

  view.Header = bytes;
  view.Originator = reinterpret_cast<const char*>(bytes + origAt);
  view.Receiver = reinterpret_cast<const char*>(bytes + recvAt);
  view.Key = reinterpret_cast<const char*>(bytes + keyAt);
  view.Data = bytes + dataAt;
  // The byte after a text is not checked to be NUL, so texts must be read by these lengths, not as
  // C strings.
  view.OriginatorLength = TextLength(bytes + origAt, origLen);
  view.ReceiverLength = TextLength(bytes + recvAt, recvLen);
  view.KeyLength = TextLength(bytes + keyAt, keyLen);
  view.DataLength = dataLen;
  view.TotalLength = static_cast<uint32_t>(total);
  return true;
}

std::vector<uint8_t> MakeFrame(std::string_view originator, std::string_view receiver, std::string_view key,
                               std::string_view data,
                               const std::array<uint32_t, kCarriedHeaderWords>& carried) {
  constexpr uint64_t kWordMax = 0xFFFFFFFFu;
  // Texts stop one short of the data limit because size() + 1 below is computed in size_t, which
  // would wrap to 0 if it had 32 bits.
  if (originator.size() >= kWordMax || receiver.size() >= kWordMax || key.size() >= kWordMax ||
      data.size() > kWordMax) {
    throw std::length_error("exchange frame: a field is too long");
  }
  const uint64_t origAt = kFrameHeaderSize;
  const uint64_t recvAt = origAt + RoundUp4(originator.size() + 1);
  const uint64_t keyAt = recvAt + RoundUp4(receiver.size() + 1);
  const uint64_t dataAt = keyAt + RoundUp4(key.size() + 1);
  const uint64_t total = dataAt + RoundUp4(data.size());
  if (total > kWordMax) throw std::length_error("exchange frame: longer than 4 GiB");

  // The zero fill supplies the NUL after each text and all padding; the copies below write only
  // the field bytes.
  std::vector<uint8_t> frame(static_cast<size_t>(total), 0);
  uint8_t* p = frame.data();
  WriteWord(p, static_cast<uint32_t>(total));
  for (int i = 0; i < kCarriedHeaderWords; ++i) WriteWord(p + 4 + 4 * i, carried[static_cast<size_t>(i)]);
  // The key's length comes first among the length words, though the key is stored after both
  // names.
  WriteWord(p + 24, static_cast<uint32_t>(key.size()));
  WriteWord(p + 28, static_cast<uint32_t>(originator.size()));
  WriteWord(p + 32, static_cast<uint32_t>(receiver.size()));
  WriteWord(p + 36, static_cast<uint32_t>(data.size()));
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!originator.empty()) std::memcpy(p + origAt, originator.data(), originator.size());
  if (!receiver.empty()) std::memcpy(p + recvAt, receiver.data(), receiver.size());
  if (!key.empty()) std::memcpy(p + keyAt, key.data(), key.size());
  if (!data.empty()) std::memcpy(p + dataAt, data.data(), data.size());
  return frame;
}

TFrameHolder::TFrameHolder(const TFrameView& source) {
  const uint32_t total = source.TotalLength;
  block_ = std::make_unique<uint8_t[]>(total);  // zeroed: padding carries nothing
  uint8_t* p = block_.get();
  // The length words are copied as declared, so the offsets stay the same even when a text ends
  // early at a NUL.
  std::memcpy(p, source.Header, kFrameHeaderSize);
  // The view was checked, so each text and the data lie inside both frames at the
  // same offsets, and a text plus its NUL fits its field.
  const auto offsetOf = [&](const void* q) {
    return static_cast<size_t>(static_cast<const uint8_t*>(q) - source.Header);
  };
  // Bytes after a text's first NUL are left behind and stay zero in the copy.
  std::memcpy(p + offsetOf(source.Originator), source.Originator, source.OriginatorLength);
  std::memcpy(p + offsetOf(source.Receiver), source.Receiver, source.ReceiverLength);
  std::memcpy(p + offsetOf(source.Key), source.Key, source.KeyLength);
  if (source.DataLength > 0) std::memcpy(p + offsetOf(source.Data), source.Data, source.DataLength);
  // Viewing the new block makes view_ point into block_, so the holder does not depend on the
  // source buffer afterwards.
  if (!ViewFrame(p, total, view_)) throw std::logic_error("exchange frame copy lost its layout");
}

}  // namespace exchange
