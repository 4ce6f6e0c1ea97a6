// The journal: appending, replaying and emptying.
#include "apb/Journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <queue>

#include "apb/Crc32c.h"
#include "apb/InfoList.h"
#include "apb/StateFile.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/SystemError.h"

namespace apb {
namespace {

constexpr uint8_t kPlainMagic[4] = {'A', 'P', 'B', 'J'};
constexpr uint8_t kFramedMagic[4] = {'A', 'P', 'B', 'E'};
constexpr uint8_t kSlotMagic[4] = {'A', 'P', 'B', 'H'};
constexpr uint32_t kFramedVersion = 2;
constexpr uint64_t kGrowStep = uint64_t{1} << 20;
constexpr uint64_t kMaxGrowth = uint64_t{64} << 20;
// Append splits its records at the same limit, so a longer length in a header can only come from
// damage.
constexpr uint64_t kMaxPayload = kJournalMaxEntryRecords * kStateRecordBytes;
constexpr size_t kScanBlock = 64 * 1024;

// The byte order is fixed whatever the host's: 0x01020304 is stored as 04 03 02 01.
void PutLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t* in) {
  uint32_t v = 0;
  // Widened before the shift: a byte of 0x80 or more would otherwise be shifted by 24 as a signed
  // int, into the sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return v;
}

void PutLe64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

// What an entry's header looks like in one layout. The checksum is the header's last
// four bytes and covers what lies between the magic and it, then the payload.
struct EntryFormat {
  const uint8_t* magic;
  size_t headerBytes;
  bool framed;          // the header carries a generation (bytes 8..15) ...
  uint64_t generation;  // ... which must be this one
  size_t CoveredBytes() const { return headerBytes - 8; }  // after the magic, before the checksum
  // The header's fields before its payload is looked at: what fails this is no entry.
  bool Plausible(const uint8_t* header, uint64_t room) const {
    if (std::memcmp(header, magic, 4) != 0) return false;
    if (framed && GetLe64(header + 8) != generation) return false;
    const uint32_t length = GetLe32(header + 4);
    return length != 0 && length % kStateRecordBytes == 0 && length <= kMaxPayload && room >= headerBytes &&
           length <= room - headerBytes;
  }
};

EntryFormat FormatOf(bool framed, uint64_t generation) {
  return framed ? EntryFormat{kFramedMagic, kJournalEntryHeaderBytes, true, generation}
                : EntryFormat{kPlainMagic, kJournalHeaderBytes, false, 0};
}

// A header slot of the current layout: the live generation and where its live
// entries start.
void EncodeSlot(uint64_t generation, uint64_t start, uint8_t* out) {
  std::memset(out, 0, kJournalSlotBytes);
  std::memcpy(out, kSlotMagic, sizeof kSlotMagic);
  PutLe32(out + 4, kFramedVersion);
  PutLe64(out + 8, generation);
  PutLe64(out + 16, start);
  PutLe32(out + 24, Crc32c(out, 24));
}

// The slot's generation (0 when it is not a valid slot) and start.
uint64_t DecodeSlot(const uint8_t* in, uint64_t& start) {
  if (std::memcmp(in, kSlotMagic, sizeof kSlotMagic) != 0 || GetLe32(in + 4) != kFramedVersion) return 0;
  if (Crc32c(in, 24) != GetLe32(in + 24)) return 0;
  start = GetLe64(in + 16);
  if (start < kJournalDataStart) return 0;
  return GetLe64(in + 8);
}
// Reads exactly `size` bytes at `offset`; false with errno (EIO for a short read).
bool ReadAt(platform::FileSystem& fs, int fd, void* data, size_t size, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = fs.PRead(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file shrank under us
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Failure(const std::string& step, const std::string& path, int err) {
  return "cannot " + step + " " + path + ": " + platform::SystemErrorText(err);
}

std::string TimeSuffix() {
  const platform::LocalDateTime t = platform::LocalNow();
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// Finds the whole entries after damage in one pass over the file, whatever its bytes.
//
// After damage every offset where "APBJ" stands with a plausible length is a
// candidate, and the payload is client data, so there may be a candidate every few
// bytes, each claiming up to the rest of the file. Checking each candidate by reading
// what it claims is quadratic; bounding what is checked would miss a long entry that
// is whole. Instead the CRC's bare register is carried once over the file from where
// the scan began (`reg_` after `scanned_` bytes): being linear, the register over a
// candidate's payload follows from the scan's register at its two ends, so each
// candidate costs a constant amount of work at its payload's start and at its end,
// and the result is the one a check of every candidate would give. Each byte is read
// once (a few bytes more where blocks overlap; the replay reads the entries found
// once more); memory is a few words per candidate not yet decided.
class EntryScan {
 public:
  EntryScan(platform::FileSystem& fs, int fd, const EntryFormat& format, uint64_t from, uint64_t size,
            const Journal::Progress& progress)
      : fs_(fs),
        fd_(fd),
        format_(format),
        size_(size),
        scanned_(from),
        block_(kScanBlock + format.headerBytes - 1),
        progress_(progress) {}

  // The first whole entry at or after `from`, `size` when there is none. `from` never
  // decreases from one call to the next. False (errno set) when the file cannot be read.
  bool NextWhole(uint64_t from, uint64_t& next) {
    for (;;) {
      while (!candidates_.empty() &&
             (candidates_.front().start < from || candidates_.front().state == State::Damaged)) {
        candidates_.pop_front();
        ++firstSeq_;
      }
      if (!candidates_.empty() && candidates_.front().state == State::Whole) {
        next = candidates_.front().start;
        return true;
      }
      if (candidates_.empty() && scanned_ >= size_) {
        next = size_;
        return true;
      }
      if (!ScanBlock()) return false;
      if (progress_) progress_();
    }
  }

 private:
  enum class State : uint8_t { Open, Whole, Damaged };
  struct Candidate {
    uint64_t start;
    State state;
  };
  struct Starting {  // found, its payload not reached yet
    uint64_t seq;
    uint64_t payloadStart;
    uint32_t length;
    uint32_t lengthReg;  // the register after the covered header bytes, from the CRC's start value
    uint32_t checksum;
  };
  struct Ending {  // payload reached, its end not yet
    uint64_t end;
    uint64_t seq;
    uint32_t wanted;  // the scan's register at `end` when the checksum matches
    bool operator>(const Ending& other) const { return end > other.end; }
  };

  // Reads the next block: finds the candidates starting in it, then carries the
  // register through it, stopping where a candidate's payload starts or ends.
  bool ScanBlock() {
    const uint64_t base = scanned_;
    const size_t headerBytes = format_.headerBytes;
    const uint64_t blockEnd = std::min<uint64_t>(size_, base + kScanBlock);
    // The overlap lets a header that straddles two blocks be seen whole.
    const auto want = static_cast<size_t>(std::min<uint64_t>(size_, blockEnd + headerBytes - 1) - base);
    if (!ReadAt(fs_, fd_, block_.data(), want, base)) return false;
    const uint8_t* bytes = block_.data();
    for (size_t i = 0; i + headerBytes <= want && base + i < blockEnd; ++i) {
      const void* hit = std::memchr(bytes + i, format_.magic[0], want - headerBytes + 1 - i);
      if (hit == nullptr) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
      if (base + i >= blockEnd) break;
      const uint64_t start = base + i;
      // The bounds ReadEntry checks: what fails them is no candidate.
      if (!format_.Plausible(bytes + i, size_ - start)) continue;
      const uint64_t seq = firstSeq_ + candidates_.size();
      candidates_.push_back({start, State::Open});
      starting_.push_back({seq, start + headerBytes, GetLe32(bytes + i + 4),
                           ~Crc32c(bytes + i + 4, format_.CoveredBytes()),
                           GetLe32(bytes + i + headerBytes - 4)});
    }
    for (;;) {
      uint64_t stop = blockEnd;
      if (!starting_.empty()) stop = std::min(stop, starting_.front().payloadStart);
      if (!ending_.empty()) stop = std::min(stop, ending_.top().end);
      reg_ = Crc32cRegister(bytes + (scanned_ - base), static_cast<size_t>(stop - scanned_), reg_);
      scanned_ = stop;
      for (; !starting_.empty() && starting_.front().payloadStart == scanned_; starting_.pop_front()) {
        const Starting& s = starting_.front();
        // The register over the payload, started from lengthReg, is
        // AfterZeros(lengthReg ^ reg(start), length) ^ reg(end); its complement must
        // be the checksum.
        const uint32_t wanted = Crc32cRegisterAfterZeros(s.lengthReg ^ reg_, s.length) ^ ~s.checksum;
        ending_.push({s.payloadStart + s.length, s.seq, wanted});
      }
      for (; !ending_.empty() && ending_.top().end == scanned_; ending_.pop()) {
        const Ending& e = ending_.top();
        if (e.seq >= firstSeq_)
          candidates_[e.seq - firstSeq_].state = reg_ == e.wanted ? State::Whole : State::Damaged;
      }
      if (scanned_ == blockEnd) return true;
    }
  }

  platform::FileSystem& fs_;
  int fd_;
  EntryFormat format_;
  uint64_t size_;
  uint64_t scanned_;  // bytes before it are in reg_
  uint32_t reg_ = 0;  // the bare register over [where the scan began, scanned_)
  std::vector<uint8_t> block_;
  const Journal::Progress& progress_;
  std::deque<Candidate> candidates_;  // in file order, from the first not yet passed
  uint64_t firstSeq_ = 0;             // the number of candidates_.front() in the order found
  std::deque<Starting> starting_;     // in file order
  std::priority_queue<Ending, std::vector<Ending>, std::greater<>> ending_;
};

}  // namespace

std::string JournalPathBeside(const std::string& stateFilePath) {
  return platform::PathBeside(stateFilePath, kJournalFileName);
}

std::string DescribeReplay(const JournalReplay& replay) {
  std::string text = "journal replayed: " + std::to_string(replay.entries) + " entries, " +
                     std::to_string(replay.records) + " records, " + std::to_string(replay.bytesDiscarded) +
                     " bytes discarded";
  if (replay.tornTail) text += "; an incomplete or damaged end was cut off";
  if (replay.damagedStretches > 0) {
    text += "; " + std::to_string(replay.damagedStretches) + " damaged stretch(es) skipped";
    if (!replay.corruptCopy.empty()) text += ", the file as found is kept in " + replay.corruptCopy;
  }
  if (!replay.warning.empty()) text += "; " + replay.warning;
  return text;
}

Journal::Journal(std::string path, JournalPolicy policy, platform::FileSystem& fs)
    : path_(std::move(path)), policy_(policy), fs_(fs) {}

Journal::~Journal() {
  if (fd_ >= 0) fs_.Close(fd_);
}

bool Journal::Open(std::string& error) {
  if (fd_ >= 0 || absent_) return true;
  // Non-blocking, so that a FIFO in the journal's place is refused below instead of
  // holding the start. Every write says where it goes (no O_APPEND): the file's
  // length stays as it is while the entries fit in it.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool created = true;
  int fd = -1;
  if (policy_ == JournalPolicy::Off) {  // only one left by an earlier run, to replay and empty
    created = false;
    fd = fs_.Open(path_.c_str(), kFlags, 0);
    if (fd < 0 && errno == ENOENT) {
      absent_ = true;
      end_ = 0;
      return true;
    }
  } else {
    fd = fs_.Open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = fs_.Open(path_.c_str(), kFlags, 0);
    }
  }
  if (fd < 0) {
    error = Failure(created ? "create" : "open", path_, errno);
    return false;
  }
  auto fail = [&](std::string why) {
    fs_.Close(fd);
    fd_ = -1;
    error = std::move(why);
    return false;
  };
  struct stat st = {};
  if (fs_.Fstat(fd, &st) != 0) return fail(Failure("examine", path_, errno));
  if (!S_ISREG(st.st_mode))
    return fail(path_ + " is not a regular file; remove it so that the journal can be kept");
  // A second server on the same directory would interleave its entries with ours.
  if (fs_.LockExclusive(fd) != 0)
    return fail(Failure("lock", path_, errno) + " (is another server running?)");
  if (created) {
    std::string why;
    // Without this a power cut could take the new name, and every entry, with it.
    if (!platform::SyncDirectory(fs_, platform::DirectoryOf(path_), why))
      return fail("journal " + path_ + ": " + why);
  }
  fd_ = fd;
  needsCut_ = false;
  std::string why;
  if (!ReadLayout(static_cast<uint64_t>(st.st_size), why)) return fail(why);
  // An empty file (new, or emptied in the first layout) is laid out at once.
  if (st.st_size == 0 && policy_ != JournalPolicy::Off && !LayOut(why)) return fail(why);
  return true;
}

bool Journal::OpenForReading(std::string& error) {
  if (fd_ >= 0 || absent_) return true;
  const int fd = fs_.Open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0 && errno == ENOENT) {
    absent_ = true;
    readOnly_ = true;
    end_ = 0;
    return true;
  }
  if (fd < 0) {
    error = Failure("open", path_, errno);
    return false;
  }
  struct stat st = {};
  if (fs_.Fstat(fd, &st) != 0) {
    error = Failure("examine", path_, errno);
    fs_.Close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path_ + " is not a regular file";
    fs_.Close(fd);
    return false;
  }
  fd_ = fd;
  readOnly_ = true;
  // The current layout's length says nothing of its entries: a pass that hands nothing
  // back finds where they end, so that Size() tells a reader whether there is anything
  // to replay.
  if (!ReadLayout(static_cast<uint64_t>(st.st_size), error) || (!endKnown_ && !FindEnd(error))) {
    fs_.Close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool Journal::ReadLayout(uint64_t size, std::string& error) {
  allocated_ = size;
  uint8_t head[kJournalSlotOffsets[1] + kJournalSlotBytes];
  const auto want = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
  if (want >= kJournalSlotBytes) {
    if (!ReadAt(fs_, fd_, head, want, 0)) {
      error = Failure("read", path_, errno);
      return false;
    }
    uint64_t best = 0;
    uint64_t bestStart = 0;
    int bestSlot = 0;
    for (int i = 0; i < 2; ++i) {
      if (kJournalSlotOffsets[i] + kJournalSlotBytes > want) continue;
      uint64_t start = 0;
      const uint64_t generation = DecodeSlot(head + kJournalSlotOffsets[i], start);
      // Of one generation the later start (an emptying up to a mark half done: what
      // lies before it is in the durable state file either way).
      if (generation > best || (generation == best && generation != 0 && start > bestStart)) {
        best = generation;
        bestStart = start;
        bestSlot = i;
      }
    }
    if (best != 0) {
      layout_ = Layout::Framed;
      generation_ = best;
      slot_ = bestSlot;
      dataStart_ = kJournalDataStart;
      start_ = bestStart;
      end_ = start_;
      endKnown_ = false;  // the replay finds it
      return true;
    }
  }
  // No valid slot: the first layout (a file that starts with its first entry).
  layout_ = Layout::Plain;
  generation_ = 0;
  slot_ = 0;
  dataStart_ = 0;
  start_ = 0;
  end_ = size;
  endKnown_ = true;
  return true;
}

bool Journal::WriteZeros(uint64_t from, uint64_t to, std::string& error) {
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(kGrowStep, to - from)), 0);
  for (uint64_t pos = from; pos < to; pos += zeros.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), to - pos));
    if (!platform::WriteAllAt(fs_, fd_, zeros.data(), n, static_cast<off_t>(pos))) {
      error = Failure("make room in", path_, errno);
      return false;
    }
  }
  return true;
}

bool Journal::LayOut(std::string& error) {
  std::vector<uint8_t> head(kJournalDataStart, 0);
  EncodeSlot(1, kJournalDataStart, head.data() + kJournalSlotOffsets[0]);
  EncodeSlot(1, kJournalDataStart, head.data() + kJournalSlotOffsets[1]);
  if (!platform::WriteAllAt(fs_, fd_, head.data(), head.size(), 0)) {
    error = Failure("lay out", path_, errno);
    return false;
  }
  if (!WriteZeros(kJournalDataStart, kJournalInitialBytes, error)) return false;
  // The length is flushed once here, so that the appends' flushes carry data alone.
  if (policy_ == JournalPolicy::Sync && fs_.Fsync(fd_) != 0) {
    error = Failure("flush the laid out", path_, errno);
    return false;
  }
  layout_ = Layout::Framed;
  generation_ = 1;
  slot_ = 0;
  dataStart_ = kJournalDataStart;
  start_ = dataStart_;
  end_ = dataStart_;
  allocated_ = kJournalInitialBytes;
  endKnown_ = true;
  slotDirty_ = false;
  return true;
}

bool Journal::WriteSlot(std::string& error) {
  uint8_t slot[kJournalSlotBytes];
  EncodeSlot(generation_, start_, slot);
  if (!platform::WriteAllAt(fs_, fd_, slot, sizeof slot, static_cast<off_t>(kJournalSlotOffsets[slot_]))) {
    error = Failure("write the header of", path_, errno);
    return false;
  }
  return true;
}

bool Journal::Grow(uint64_t needed, std::string& error) {
  uint64_t target = std::max(allocated_ + std::min(std::max(allocated_, kGrowStep), kMaxGrowth), needed);
  target = (target + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (!WriteZeros(allocated_, target, error)) return false;
  allocated_ = target;
  return true;
}

bool Journal::FindEnd(std::string& error) {
  JournalReplay report;
  return Replay([](const std::vector<TAPBInfoItem>&) {}, report, error);
}

Journal::EntryState Journal::ReadEntry(uint64_t offset, uint64_t size, std::vector<uint8_t>& payload,
                                       std::string& error) {
  const EntryFormat format = FormatOf(layout_ == Layout::Framed, generation_);
  if (size - offset < format.headerBytes) return EntryState::Damaged;
  uint8_t header[kJournalEntryHeaderBytes];
  if (!ReadAt(fs_, fd_, header, format.headerBytes, offset)) {
    error = Failure("read", path_, errno);
    return EntryState::Failed;
  }
  // Checked before anything is allocated: a damaged length must not cost memory.
  if (!format.Plausible(header, size - offset)) return EntryState::Damaged;
  const uint32_t length = GetLe32(header + 4);
  payload.resize(length);
  if (!ReadAt(fs_, fd_, payload.data(), length, offset + format.headerBytes)) {
    error = Failure("read", path_, errno);
    return EntryState::Failed;
  }
  const uint32_t crc = Crc32c(payload.data(), payload.size(), Crc32c(header + 4, format.CoveredBytes()));
  return crc == GetLe32(header + format.headerBytes - 4) ? EntryState::Whole : EntryState::Damaged;
}

bool Journal::CopyAside(uint64_t size, std::string& copyPath, std::string& error) {
  const std::string base = path_ + ".corrupt-" + TimeSuffix();
  int out = -1;
  // Tries the base name, then -2 up to -100. O_EXCL keeps an earlier copy from being overwritten,
  // and an error other than a taken name ends the search at once.
  for (int n = 1; n <= 100 && out < 0; ++n) {
    copyPath = n == 1 ? base : base + "-" + std::to_string(n);
    out = fs_.Open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    error = Failure("create", copyPath, errno);
    copyPath.clear();
    return false;
  }
  std::vector<uint8_t> block(kScanBlock);
  bool ok = true;
  int err = 0;
  for (uint64_t pos = 0; ok && pos < size; pos += block.size()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - pos));
    ok = ReadAt(fs_, fd_, block.data(), want, pos) && platform::WriteAll(fs_, out, block.data(), want);
    // Kept now, because the Close and Unlink below may change errno.
    if (!ok) err = errno;
  }
  if (ok && fs_.Fsync(out) != 0) {
    ok = false;
    err = errno;
  }
  fs_.Close(out);
  if (!ok) {
    error = Failure("copy the journal to", copyPath, err);
    // A partial copy is removed and its path cleared, so that the report never names a file that
    // does not hold the whole journal.
    fs_.Unlink(copyPath.c_str());
    copyPath.clear();
  }
  return ok;
}

bool Journal::Replay(const EntrySink& sink, JournalReplay& report, std::string& error,
                     const Progress& progress) {
  report = JournalReplay{};
  if (absent_) return true;
  if (fd_ < 0) {
    error = "the journal " + path_ + " is not open";
    return false;
  }
  struct stat st = {};
  if (fs_.Fstat(fd_, &st) != 0) {
    error = Failure("examine", path_, errno);
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const bool framed = layout_ == Layout::Framed;
  const EntryFormat format = FormatOf(framed, generation_);
  std::vector<uint8_t> payload;
  std::vector<TAPBInfoItem> records;
  // Entry after entry until the first damage; from there on the scan decides where
  // whole entries start, so no byte is checked again for every candidate over it.
  std::optional<EntryScan> scan;
  uint64_t pos = start_;
  while (pos < size) {
    uint64_t next = pos;  // where the next whole entry starts
    if (scan) {
      if (!scan->NextWhole(pos, next)) {
        error = Failure("read", path_, errno);
        return false;
      }
    }
    if (next == pos) {
      switch (ReadEntry(pos, size, payload, error)) {
        case EntryState::Failed:
          return false;
        case EntryState::Whole: {
          records.clear();
          for (size_t i = 0; i < payload.size(); i += kStateRecordBytes) {
            records.push_back(DecodeStateRecord(&payload[i]));
          }
          sink(records);
          ++report.entries;
          report.records += records.size();
          pos += format.headerBytes + payload.size();
          if (progress) progress();
          continue;
        }
        case EntryState::Damaged:
          break;
      }
      if (scan) {  // the scan found it whole: the file changed under us
        error = "the journal " + path_ + " changed while it was replayed";
        return false;
      }
      scan.emplace(fs_, fd_, format, pos + 1, size, progress);
      if (!scan->NextWhole(pos + 1, next)) {
        error = Failure("read", path_, errno);
        return false;
      }
    }
    if (next >= size) {  // nothing whole after it
      if (!framed) {     // the first layout ends with the file: an append that did not finish
        report.tornTail = true;
        report.bytesDiscarded += size - pos;
        break;
      }
      // The current layout ends where no entry of its generation follows (zeros, or
      // what an earlier generation left); an append that did not finish left the
      // header of one there.
      uint8_t header[kJournalEntryHeaderBytes];
      if (size - pos >= 16) {
        if (!ReadAt(fs_, fd_, header, 16, pos)) {
          error = Failure("read", path_, errno);
          return false;
        }
        if (std::memcmp(header, kFramedMagic, sizeof kFramedMagic) == 0 &&
            GetLe64(header + 8) == generation_) {
          report.tornTail = true;
          report.bytesDiscarded += std::min<uint64_t>(size - pos, format.headerBytes + GetLe32(header + 4));
        }
      }
      break;
    }
    // Whole entries follow the damage: not a torn append but a damaged file. Keep
    // the file as found (once) before the damaged bytes are passed over.
    if (report.damagedStretches == 0 && !readOnly_) {
      std::string why;
      if (!CopyAside(size, report.corruptCopy, why)) report.warning = why;
    }
    ++report.damagedStretches;
    report.bytesDiscarded += next - pos;
    pos = next;
  }
  end_ = std::max(pos, start_);
  allocated_ = size;
  endKnown_ = true;
  if (report.tornTail && !readOnly_) {
    cutBytes_ = framed ? std::min<uint64_t>(size - pos, format.headerBytes) : 0;
    std::string why;
    if (!CutBack(why)) {
      if (!report.warning.empty()) report.warning += "; ";
      report.warning += why;
    }
  }
  return true;
}

bool Journal::CutBack(std::string& error) {
  // Flushed under Sync: a failed append may have reached the disk whole (a flush that
  // reports EIO says nothing about what it did write), and its records, never
  // answered, must not come back at the next start once later entries are on the disk.
  // The first layout cuts the file; the current one zeroes what the append wrote, so
  // that no header of it is left to replay.
  bool ok = true;
  if (layout_ == Layout::Plain) {
    ok = fs_.Ftruncate(fd_, static_cast<off_t>(end_)) == 0;
    if (ok) allocated_ = end_;
  } else if (cutBytes_ > 0) {
    std::string why;
    ok = WriteZeros(end_, end_ + cutBytes_, why);
  }
  if (!ok || (policy_ == JournalPolicy::Sync && fs_.Fdatasync(fd_) != 0)) {
    needsCut_ = true;
    error = Failure("cut back to its last whole entry", path_, errno);
    return false;
  }
  needsCut_ = false;
  cutBytes_ = 0;
  return true;
}

bool Journal::Append(std::span<const TAPBInfoItem> records, std::string& error) {
  if (policy_ == JournalPolicy::Off || records.empty()) return true;
  if (fd_ < 0 || readOnly_) {
    error = "the journal " + path_ + " is not open for writing";
    return false;
  }
  if (!endKnown_ && !FindEnd(error)) return false;
  if (needsCut_ && !CutBack(error)) return false;
  const bool framed = layout_ == Layout::Framed;
  const EntryFormat format = FormatOf(framed, generation_);
  const size_t entries = (records.size() + kJournalMaxEntryRecords - 1) / kJournalMaxEntryRecords;
  std::vector<uint8_t> bytes(entries * format.headerBytes + records.size() * kStateRecordBytes);
  uint8_t* out = bytes.data();
  for (size_t first = 0; first < records.size(); first += kJournalMaxEntryRecords) {
    const size_t count = std::min(kJournalMaxEntryRecords, records.size() - first);
    uint8_t* header = out;
    uint8_t* payload = out + format.headerBytes;
    for (size_t i = 0; i < count; ++i) EncodeStateRecord(records[first + i], payload + i * kStateRecordBytes);
    const auto length = static_cast<uint32_t>(count * kStateRecordBytes);
    std::memcpy(header, format.magic, 4);
    PutLe32(header + 4, length);
    if (framed) PutLe64(header + 8, generation_);
    PutLe32(header + format.headerBytes - 4,
            Crc32c(payload, length, Crc32c(header + 4, format.CoveredBytes())));
    out = payload + length;
  }
  // Room first, in a large step: the appends that follow change no length.
  if (framed && end_ + bytes.size() > allocated_ && !Grow(end_ + bytes.size(), error)) return false;
  // The header's earlier write or flush failed: both slots written again, and flushed
  // with the entry.
  if (framed && slotDirty_) {
    for (int i = 0; i < 2; ++i) {
      slot_ = 1 - slot_;
      if (!WriteSlot(error)) return false;
    }
  }
  auto fail = [&](const char* step) {
    error = Failure(step, path_, errno);
    cutBytes_ = bytes.size();
    std::string why;
    if (!CutBack(why)) error += "; " + why;
    return false;
  };
  if (!platform::WriteAllAt(fs_, fd_, bytes.data(), bytes.size(), static_cast<off_t>(end_)))
    return fail("append to");
  if (policy_ == JournalPolicy::Sync && fs_.Fdatasync(fd_) != 0) return fail("flush");
  slotDirty_ = false;
  end_ += bytes.size();
  allocated_ = std::max(allocated_, end_);
  return true;
}

bool Journal::Empty(std::string& error) {
  if (absent_ && !readOnly_) return true;
  if (fd_ < 0 || readOnly_) {
    error = "the journal " + path_ + " is not open for writing";
    return false;
  }
  if (policy_ == JournalPolicy::Off || layout_ == Layout::Plain) {
    if (fs_.Ftruncate(fd_, 0) != 0) {
      error = Failure("empty", path_, errno);
      return false;
    }
    layout_ = Layout::Plain;
    generation_ = 0;
    dataStart_ = 0;
    start_ = 0;
    end_ = 0;
    allocated_ = 0;
    endKnown_ = true;
    needsCut_ = false;
    cutBytes_ = 0;
    if (fs_.Fdatasync(fd_) != 0) {
      error = Failure("flush the emptied", path_, errno);
      return false;
    }
    // Without a journal to keep the file stays empty; else it is laid out anew. When
    // that fails the appends go on in the first layout, and the next emptying tries
    // again.
    return policy_ == JournalPolicy::Off || LayOut(error);
  }
  // The next generation in the other slot, flushed, then in the first one too, so
  // that a slot damaged later still leaves the other naming the live generation. A
  // torn write of either leaves the other in force: the earlier generation, whose
  // entries the durable state file holds, or the new one. From the first byte written
  // on the disk may hold either, so the journal goes on in the new generation whatever
  // happens, and until both slots are known to be flushed each append writes them
  // again first: no entry is acknowledged under a header that does not name it.
  generation_ += 1;
  start_ = dataStart_;
  end_ = dataStart_;
  needsCut_ = false;  // what a failed append left is of the earlier generation now
  cutBytes_ = 0;
  endKnown_ = true;
  return WriteSlots(error);
}

bool Journal::WriteSlots(std::string& error) {
  slotDirty_ = true;
  for (int i = 0; i < 2; ++i) {
    slot_ = 1 - slot_;
    if (!WriteSlot(error)) return false;
    if (fs_.Fdatasync(fd_) != 0) {
      error = Failure("flush the header of", path_, errno);
      return false;
    }
  }
  slotDirty_ = false;
  return true;
}

bool Journal::EmptyUpTo(uint64_t mark, std::string& error) {
  if (mark >= end_) return Empty(error);
  if (absent_ && !readOnly_) return true;
  if (fd_ < 0 || readOnly_) {
    error = "the journal " + path_ + " is not open for writing";
    return false;
  }
  // The first layout cannot drop a part: it stays whole (what the save holds replays
  // harmlessly over it) until an emptying finds nothing after its mark.
  if (layout_ == Layout::Plain || policy_ == JournalPolicy::Off || mark <= start_) return true;
  // What came after the mark stays live where it is: the header moves its start.
  start_ = mark;
  if (!WriteSlots(error)) return false;
  // When it fits before the mark, it is copied to the front under the next generation
  // (over entries that are dead now), flushed, and the header names that: the room
  // is used again instead of the file growing with a start that only moves on.
  const uint64_t tail = end_ - start_;
  if (tail > start_ - dataStart_) return true;
  std::vector<uint8_t> bytes(static_cast<size_t>(tail));
  if (!ReadAt(fs_, fd_, bytes.data(), bytes.size(), start_)) {
    error = Failure("read", path_, errno);
    return false;
  }
  const uint64_t next = generation_ + 1;
  for (size_t at = 0; at + kJournalEntryHeaderBytes <= bytes.size();) {
    uint8_t* header = bytes.data() + at;
    const uint32_t length = GetLe32(header + 4);
    if (std::memcmp(header, kFramedMagic, 4) != 0 || at + kJournalEntryHeaderBytes + length > bytes.size()) {
      error = "the journal " + path_ + " changed under its writer";
      return false;
    }
    PutLe64(header + 8, next);
    PutLe32(header + 16, Crc32c(header + kJournalEntryHeaderBytes, length, Crc32c(header + 4, 12)));
    at += kJournalEntryHeaderBytes + length;
  }
  if (!platform::WriteAllAt(fs_, fd_, bytes.data(), bytes.size(), static_cast<off_t>(dataStart_)) ||
      fs_.Fdatasync(fd_) != 0) {
    error = Failure("move the last entries to the front of", path_, errno);
    return false;  // the header still names them where they were
  }
  generation_ = next;
  start_ = dataStart_;
  end_ = dataStart_ + tail;
  return WriteSlots(error);
}

bool ReplayJournalInto(Journal& journal, TAPBInfoList& reg, JournalReplay& report, std::string& error,
                       const Journal::Progress& progress) {
  return journal.Replay(
      [&reg](const std::vector<TAPBInfoItem>& records) {
        // One batch per entry, merged as the live path merged it: a key twice in one
        // entry keeps its later stamp in the batch, as the register would in turn.
        TAPBInfoList batch;
        for (const TAPBInfoItem& record : records) batch.AddOrUpdate(record, false);
        reg.MergeAndPrune(batch, true);
      },
      report, error, progress);
}

bool EmptyAfterSave(Journal& journal, const StateFileWriter& save, std::string& error) {
  if (!save.Durable()) {
    error =
        "the journal " + journal.Path() +
        " is kept: the state file's save is not known to be on the disk (written, flushed, renamed and its "
        "directory flushed)";
    return false;
  }
  return journal.Empty(error);
}

}  // namespace apb
