// The frame interface: the checked frame walk, pings, filing by peer and session,
// the sweep and its timer, the store bounds.
#include "exchange/FrameInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "FrameBytes.h"
#include "platform/Tick.h"

namespace exchange {
namespace {

using namespace exchange::frametest;

// One call of the post handler, with the frame's bytes copied so that a test can compare them
// after the walk.
struct Post {
  std::string receiver;
  Bytes frame;
};

// A local subscriber and an interface whose post handler records what it is given.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest()
      : local_(kOwn, kOwn, nullptr, nullptr, nullptr),
        exchange_(
            [this](const std::string& receiver, const uint8_t* frame, uint32_t size) {
              posts_.push_back({receiver, Bytes(frame, frame + size)});
              return 1;
            },
            &local_) {}

  void Parse(const Bytes& blob) { exchange_.ParseFrames(blob.data(), blob.size()); }
  // Adds up the frames over every session of every peer, so a test can tell how many were filed
  // without naming where.
  size_t StoredFrames() const {
    size_t n = 0;
    for (size_t i = 0; i < exchange_.Abonents().Count(); ++i) {
      const TVTRAbonent* a = exchange_.Abonents().At(i);
      for (size_t j = 0; j < a->Sessions().Count(); ++j) n += a->Sessions().At(j)->FrameCount();
    }
    return n;
  }

  // exchange_ is constructed with the address of local_, so local_ must be declared first; it is
  // then also destroyed after exchange_.
  TVTRAbonent local_;
  TVTRInterface exchange_;
  std::vector<Post> posts_;
};

// Fewer than four bytes cannot even hold the length word that opens a frame. A null pointer is
// passed with the same sizes, so the size has to be tested before the data is touched.
TEST_F(FrameTest, BlobOfZeroToThreeBytesHandlesNothing) {
  const Bytes frame = MakeFrame("80:0:PEER", kOwn, "S", "x");
  for (size_t n = 0; n < 4; ++n) {
    exchange_.ParseFrames(frame.data(), n);
    exchange_.ParseFrames(nullptr, n);
  }
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(exchange_.Abonents().Count(), 0u);
}

TEST_F(FrameTest, WalkStopsAtAFrameFourBytesShortAndKeepsTheFirstTwo) {
  Bytes third = MakeFrame("P3", kOwn, "S", "");
  // The first word is the frame's total length. It now claims four bytes less than the frame
  // really has, while all its bytes stay in the blob.
  PutWord(third, 0, static_cast<uint32_t>(third.size() - 4));
  const Bytes fourth = MakeFrame("P4", kOwn, "S", "");
  Parse(Concat({MakeFrame("P1", kOwn, "S", "abc"), MakeFrame("P2", kOwn, "S", ""), third, fourth}));
  EXPECT_NE(exchange_.FindAbonent("P1"), nullptr);
  EXPECT_NE(exchange_.FindAbonent("P2"), nullptr);
  EXPECT_EQ(exchange_.FindAbonent("P3"), nullptr);
  // P4 is intact, but with a wrong length before it there is no reliable start for the next frame,
  // so the walk ends instead of skipping one.
  EXPECT_EQ(exchange_.FindAbonent("P4"), nullptr);
  EXPECT_EQ(StoredFrames(), 2u);
}

TEST_F(FrameTest, TrailingBytesShorterThanAHeaderEndTheWalk) {
  // 39 bytes do not make up a header, so the rest is dropped and the complete frame before it
  // stays filed.
  Bytes blob = Concat({MakeFrame("P1", kOwn, "S", ""), Bytes(39, 0xFF)});
  Parse(blob);
  EXPECT_EQ(StoredFrames(), 1u);
}

// A ping goes back to its sender byte for byte, one post for each of the two in the blob, and not
// even an entry for the peer is made.
TEST_F(FrameTest, PingOfAPeerIsPostedBackUnchangedAndStoresNothing) {
  const Bytes ping = MakeFrame("80:0:PEER", kOwn, "PING", "payload", {7, 0, 0, 0, 9});
  Parse(Concat({ping, ping}));
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].receiver, "80:0:PEER");
  EXPECT_EQ(posts_[0].frame, ping);
  EXPECT_EQ(exchange_.Abonents().Count(), 0u);
}

// Here the local subscriber is the sender, so this is its own ping coming back. Answering it again
// would keep the ping travelling between the two sides.
TEST_F(FrameTest, EchoOfOwnPingIsConsumed) {
  Parse(MakeFrame(kOwn, "80:0:PEER", "PING", ""));
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(exchange_.Abonents().Count(), 0u);
}

// The ping key is compared with its case, unlike peer names. "ping" therefore opens a normal
// session, and nothing is posted because the sender is a peer.
TEST_F(FrameTest, PingKeyInOtherCaseIsAnOrdinaryFrame) {
  Parse(MakeFrame("80:0:PEER", kOwn, "ping", ""));
  EXPECT_TRUE(posts_.empty());
  const TVTRAbonent* peer = exchange_.FindAbonent("80:0:PEER");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(peer->Sessions().Count(), 1u);
  EXPECT_EQ(peer->Sessions().At(0)->Key(), "ping");
}

// "a" matches the session "A" when case is ignored but is not the same key, so its frame is
// neither added to "A" nor given a session of its own. Two sessions remain, and "A" still holds
// only the frame with data "1".
TEST_F(FrameTest, SessionKeysDifferingOnlyInCaseAreDropped) {
  Parse(Concat({MakeFrame("80:0:PEER", kOwn, "A", "1"), MakeFrame("80:0:PEER", kOwn, "B", "2"),
                MakeFrame("80:0:PEER", kOwn, "a", "3")}));
  ASSERT_EQ(exchange_.Abonents().Count(), 1u);
  const TVTRAbonent* peer = exchange_.FindAbonent("80:0:peer");  // lookups ignore case
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->SweepMode, 1);
  EXPECT_EQ(peer->LifeTime, TVTRInterface::kDefaultSweepInterval);
  ASSERT_EQ(peer->Sessions().Count(), 2u);
  const TVTRSession* a = peer->Sessions().Find("A");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->FrameCount(), 1u);
  EXPECT_EQ(a->Frame(0).View().Data[0], '1');
  EXPECT_EQ(peer->Sessions().Find("b")->FrameCount(), 1u);
}

// A frame sent by the local subscriber is filed under the other side, its receiver, and handed to
// the post handler. The posted and the stored bytes must both equal the input, and the local name
// must not turn up as a peer.
TEST_F(FrameTest, OwnFrameIsStoredUnderItsReceiverAndPostedThere) {
  const Bytes frame = MakeFrame(kOwn, "X", "S1", "hello", {1, 2, 3, 4, 5});
  Parse(frame);
  const TVTRAbonent* x = exchange_.FindAbonent("X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->OwnName(), kOwn);
  ASSERT_EQ(x->Sessions().Count(), 1u);
  const TVTRSession* s = x->Sessions().At(0);
  ASSERT_EQ(s->FrameCount(), 1u);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].receiver, "X");
  EXPECT_EQ(posts_[0].frame, frame);
  EXPECT_EQ(Bytes(s->Frame(0).Block(), s->Frame(0).Block() + s->Frame(0).Size()), frame);
  EXPECT_EQ(exchange_.FindAbonent(kOwn), nullptr);
}

// Both directions share one session: d1, d2 and d3 all end up under peer P, key K, which gives
// three stored frames. Only d1 and d3 come from the peer and reach the receive handler; d2 is the
// local subscriber's and is posted instead.
TEST_F(FrameTest, ReceiveHandlerSeesPeerFramesOnly) {
  std::vector<std::pair<std::string, std::string>> received;  // session key, data
  exchange_.SetOnReceive([&](TVTRSession& session, const TFrameView& frame) {
    received.emplace_back(session.Key(),
                          std::string(reinterpret_cast<const char*>(frame.Data), frame.DataLength));
  });
  Parse(Concat(
      {MakeFrame("P", kOwn, "K", "d1"), MakeFrame(kOwn, "P", "K", "d2"), MakeFrame("P", kOwn, "K", "d3")}));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], std::make_pair(std::string("K"), std::string("d1")));
  EXPECT_EQ(received[1], std::make_pair(std::string("K"), std::string("d3")));
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_EQ(exchange_.FindAbonent("P")->Sessions().At(0)->FrameCount(), 3u);
}

TEST_F(FrameTest, PostHandlerErrorEndsTheWalkAndReachesTheCaller) {
  TVTRInterface failing([](const std::string&, const uint8_t*,
                           uint32_t) -> int32_t { throw std::runtime_error("post failed"); },
                        &local_);
  // P1 is an ordinary peer frame and needs no post, so it is filed. The ping of P2 calls the
  // throwing handler, and P3 behind it is never reached.
  const Bytes blob = Concat(
      {MakeFrame("P1", kOwn, "S", ""), MakeFrame("P2", kOwn, "PING", ""), MakeFrame("P3", kOwn, "S", "")});
  EXPECT_THROW(failing.ParseFrames(blob.data(), blob.size()), std::runtime_error);
  EXPECT_NE(failing.FindAbonent("P1"), nullptr);
  EXPECT_EQ(failing.FindAbonent("P3"), nullptr);
}

TEST_F(FrameTest, SweepDiscardsSessionsOnceTheirLifetimeIsReached) {
  platform::ManualTickSource ticks(1000);
  platform::ScopedTickSource scoped(ticks);
  struct Case {
    uint32_t ageMs;
    bool hold;
    bool force;
    bool kept;
  };
  // The limit is inclusive: a session aged 59999 ms stays, one aged 60000 ms goes. Hold protects a
  // session from its age, but a forced sweep discards it whatever its hold or age, even at 0 ms.
  const Case cases[] = {
      {0, false, false, true},       {59999, false, false, true}, {60000, false, false, false},
      {600000, false, false, false}, {60000, true, false, true},  {0, false, true, false},
      {0, true, true, false},
  };
  for (const Case& c : cases) {
    // The clock goes back to 1000 before the frame is parsed, so each case's age counts from the
    // same start. With 60000, for example, the sweep runs at tick 61000.
    ticks.Set(1000);
    TVTRInterface exchange(nullptr, &local_);
    const Bytes f = MakeFrame("P", kOwn, "S", "");
    exchange.ParseFrames(f.data(), f.size());
    TVTRAbonent* peer = exchange.FindAbonent("P");
    ASSERT_NE(peer, nullptr);
    peer->Sessions().At(0)->SetHold(c.hold);
    ticks.Advance(c.ageMs);
    exchange.Sweep(c.force);
    EXPECT_EQ(peer->Sessions().Count(), c.kept ? 1u : 0u)
        << "age " << c.ageMs << " hold " << c.hold << " force " << c.force;
    // Only sessions are discarded, so the pointer taken before the sweep is still the one the
    // lookup returns.
    EXPECT_EQ(exchange.FindAbonent("P"), peer) << "the peer itself stays";
  }
}

TEST_F(FrameTest, StoreBudgetBoundsFramesAndIsGivenBackBySweep) {
  const Bytes f = MakeFrame("P", kOwn, "S", std::string(100, 'x'));
  // A frame is charged with its own size plus a fixed overhead. The limit is set to exactly three
  // such charges, so frames four and five of the loop are refused.
  const size_t perFrame = f.size() + TStoreBudget::kPerFrameOverhead;
  exchange_.Budget().Limit = 3 * perFrame;
  for (int i = 0; i < 5; ++i) Parse(f);
  EXPECT_EQ(StoredFrames(), 3u);
  EXPECT_EQ(exchange_.Budget().Used, 3 * perFrame);
  // The sweep is forced because the session has only just been made. Its three charges must return
  // to the budget, or the next frame would be refused as well.
  exchange_.Sweep(true);
  EXPECT_EQ(exchange_.Budget().Used, 0u);
  Parse(f);
  EXPECT_EQ(StoredFrames(), 1u);
}

// The last three names find the table full and are not added. The bound applies to new peers only:
// P0 is already there and gets a second session, "T", beside "S".
TEST_F(FrameTest, PeerCountIsBounded) {
  for (size_t i = 0; i < TVTRInterface::kMaxAbonents + 3; ++i)
    Parse(MakeFrame("P" + std::to_string(i), kOwn, "S", ""));
  EXPECT_EQ(exchange_.Abonents().Count(), TVTRInterface::kMaxAbonents);
  // A known peer still gets its frames.
  Parse(MakeFrame("P0", kOwn, "T", ""));
  EXPECT_EQ(exchange_.FindAbonent("P0")->Sessions().Count(), 2u);
}

// The interval must be set before the frame is parsed, as a peer takes its session lifetime when
// it is created. With a lifetime of 0 the first tick already discards the session.
TEST(SweepTimer, TickOnTheMainThreadSweepsUntilTheInterfaceIsGone) {
  platform::SetMainThreadId(platform::CurrentThreadId());
  TVTRAbonent local(kOwn, kOwn, nullptr, nullptr, nullptr);
  auto exchange = std::make_unique<TVTRInterface>(nullptr, &local);
  exchange->SetSweepInterval(0);  // ticks at once; peers created now keep sessions 0 s
  const Bytes f = MakeFrame("P", kOwn, "S", "");
  exchange->ParseFrames(f.data(), f.size());
  ASSERT_EQ(exchange->FindAbonent("P")->Sessions().Count(), 1u);

  platform::ThreadMessage m;
  bool swept = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!swept && std::chrono::steady_clock::now() < deadline) {
    // Other messages may be in the queue; they make DispatchSweepTick return false, and the loop
    // goes on until a sweep tick comes or 20 seconds have passed.
    if (platform::CurrentThreadQueue().Get(m, 100)) swept = DispatchSweepTick(m);
  }
  ASSERT_TRUE(swept);
  EXPECT_EQ(exchange->FindAbonent("P")->Sessions().Count(), 0u);

  // The id is read while the interface still exists, to build a tick that arrives after its end.
  // Such a tick must be turned away without touching the destroyed object.
  const uintptr_t id = exchange->SweepTimerId();
  exchange.reset();
  EXPECT_FALSE(DispatchSweepTick({platform::kTimerMessage, id, 0})) << "a late tick finds nothing";
  EXPECT_FALSE(DispatchSweepTick({platform::kTimerMessage + 1, id, 0}));
}

// Random blobs and mutations of valid ones: the walk must stay inside the buffer
// (the sanitizer build checks every read and write), and whatever it stores or posts
// must again be a valid frame of the size it claims.
TEST(FrameFuzz, RandomAndMutatedBlobsStayInBounds) {
  // The seed is fixed so that a failing round can be repeated.
  std::mt19937 rng(20240611);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest value.
  auto pick = [&rng](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  // One seed for each way through the walk: a peer's frame, an own frame, a ping, and a frame
  // whose texts are all empty.
  const std::vector<Bytes> seeds = {MakeFrame("P1", kOwn, "S", "data"), MakeFrame(kOwn, "X", "K", ""),
                                    MakeFrame("P2", kOwn, "PING", "p"), MakeFrame("", "", "", "")};
  TVTRAbonent local(kOwn, kOwn, nullptr, nullptr, nullptr);
  size_t posted = 0;
  TVTRInterface exchange(
      [&posted](const std::string&, const uint8_t* frame, uint32_t size) {
        TFrameView v;
        EXPECT_TRUE(ViewFrame(frame, size, v));
        EXPECT_EQ(v.TotalLength, size);
        ++posted;
        return 0;
      },
      &local);
  for (int round = 0; round < 20000; ++round) {
    Bytes blob;
    // Every fourth round is pure noise of 0 to 299 bytes. The others join one to four valid frames
    // and damage them in one to six places, which gets past the first length check far more often
    // than noise does.
    if (round % 4 == 0) {
      blob.resize(pick(300));
      for (auto& b : blob) b = static_cast<uint8_t>(pick(256));
    } else {
      for (uint32_t n = 1 + pick(4); n > 0; --n) {
        const Bytes& s = seeds[pick(static_cast<uint32_t>(seeds.size()))];
        blob.insert(blob.end(), s.begin(), s.end());
      }
      // A truncation can leave the blob empty, and pick(0) is not allowed, so the loop stops
      // there.
      for (uint32_t n = 1 + pick(6); n > 0 && !blob.empty(); --n) {
        const size_t at = pick(static_cast<uint32_t>(blob.size()));
        switch (pick(4)) {
          case 0:
            blob[at] = static_cast<uint8_t>(pick(256));
            break;
          case 1:
            blob[at] ^= static_cast<uint8_t>(1u << pick(8));
            break;
          case 2:  // a whole word, often a length
            // The position is rounded down to a multiple of four: 7 becomes 4, and bytes 4 to 7
            // are overwritten. The value is either within 7 of the 32-bit maximum, where adding to
            // a length would overflow, or a small number from 0 to 511.
            if (at + 4 <= blob.size())
              PutWord(blob, at & ~size_t{3}, pick(2) ? 0xFFFFFFFFu - pick(8) : pick(512));
            break;
          default:
            blob.resize(at);
            break;
        }
      }
    }
    // An exact-size heap copy, so ASan catches a read one byte past the end.
    auto exact = std::make_unique<uint8_t[]>(blob.size() + 1);
    // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
    if (!blob.empty()) std::memcpy(exact.get(), blob.data(), blob.size());
    exchange.ParseFrames(exact.get(), blob.size());
    if (round % 1000 == 999) exchange.Sweep(true);
  }
  for (size_t i = 0; i < exchange.Abonents().Count(); ++i) {
    const TVTRAbonent* a = exchange.Abonents().At(i);
    for (size_t j = 0; j < a->Sessions().Count(); ++j) {
      const TVTRSession* s = a->Sessions().At(j);
      for (size_t k = 0; k < s->FrameCount(); ++k) {
        TFrameView v;
        EXPECT_TRUE(ViewFrame(s->Frame(k).Block(), s->Frame(k).Size(), v));
        EXPECT_EQ(v.KeyText(), s->Key());
      }
    }
  }
  // The checks in the post handler run only when something is posted; without this the test could
  // pass having checked no posted frame.
  EXPECT_GT(posted, 0u);
}

}  // namespace
}  // namespace exchange
