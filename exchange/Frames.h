// Exchange frames: the byte layout, the checked view over a frame in memory, the
// serialiser and the owned copy of one frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace exchange {

// Frame layout: a 40-byte header of ten little-endian 32-bit words (total length,
// five words carried unchanged, then the lengths of session key, originator,
// receiver and data), then originator, receiver and session key, each followed by a
// NUL and padded to 4 bytes, then the data padded to 4 bytes.
constexpr uint32_t kFrameHeaderSize = 40;
constexpr uint32_t kMinFrameSize = 52;  // three empty texts, no data
constexpr int kCarriedHeaderWords = 5;  // words 1..5

// n rounded up to a multiple of 4 (64-bit, so no length word can overflow it).
constexpr uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// A checked view over one frame held in memory (not owned). Every pointer and length
// lies inside the frame's TotalLength bytes starting at Header. Text lengths stop at
// the text's first NUL and never exceed its length word.
struct TFrameView {
  const uint8_t* Header = nullptr;  // the frame's first byte
  const char* Originator = nullptr;
  const char* Receiver = nullptr;
  const char* Key = nullptr;
  const uint8_t* Data = nullptr;
  uint32_t OriginatorLength = 0;
  uint32_t ReceiverLength = 0;
  uint32_t KeyLength = 0;
  uint32_t DataLength = 0;   // the data length word
  uint32_t TotalLength = 0;  // the total length word, equal to the layout's end

  std::string_view OriginatorText() const { return {Originator, OriginatorLength}; }
  std::string_view ReceiverText() const { return {Receiver, ReceiverLength}; }
  std::string_view KeyText() const { return {Key, KeyLength}; }
  // Header word i (0..9), read without alignment assumptions.
  uint32_t HeaderWord(int i) const;
};

// Builds a view over the frame that starts at `bytes`, of which `available` bytes may
// be read. False (view untouched) when fewer than 40 bytes are available, the total
// length word runs past `available`, or the layout computed from the four length
// words does not end exactly at the total length. Never reads outside the range.
bool ViewFrame(const uint8_t* bytes, size_t available, TFrameView& view);

// Serialises a well-formed frame; `carried` are header words 1..5. Throws
// std::length_error when the frame would not fit its 32-bit total length word.
std::vector<uint8_t> MakeFrame(std::string_view originator, std::string_view receiver, std::string_view key,
                               std::string_view data,
                               const std::array<uint32_t, kCarriedHeaderWords>& carried = {});

// An owned copy of one frame: a block of exactly its total length with the frame's
// layout (so its bytes are a valid frame again), and a view over that block.
class TFrameHolder {
 public:
  explicit TFrameHolder(const TFrameView& source);
  TFrameHolder(const TFrameHolder&) = delete;
  TFrameHolder& operator=(const TFrameHolder&) = delete;

  const TFrameView& View() const { return view_; }
  const uint8_t* Block() const { return block_.get(); }
  uint32_t Size() const { return view_.TotalLength; }

 private:
  std::unique_ptr<uint8_t[]> block_;
  TFrameView view_;
};

}  // namespace exchange
