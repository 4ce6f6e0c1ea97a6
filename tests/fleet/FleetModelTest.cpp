// The fleet's judge: what it counts as owed, missed, stale and lost.
#include "FleetModel.h"

#include <gtest/gtest.h>

namespace fleet {
namespace {

using namespace std::chrono_literals;

// Controller 0 reports; controller 1 is the one judged.
class FleetModelTest : public ::testing::Test {
 protected:
  FleetModel model{2};
};

TEST_F(FleetModelTest, AServeIsOwedWhatItLacksAndMissesWhatDoesNotComeByTheBound) {
  model.Acknowledged(0, {{1, 10, 1}, {2, 20, 1}, {3, 30, 1}});
  model.Delivered(1, {{1, 10, 1}});     // held before the serve: not owed
  model.Acknowledged(1, {{2, 25, 1}});  // its own later record: not owed either
  model.SetCause(1, "partition");
  model.Served(1);
  model.Delivered(1, {{3, 30, 1}});
  model.Acknowledged(0, {{4, 40, 1}});  // after the serve: not owed to it
  model.JudgeDue(0ms);
  const auto faults = model.Faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].first, "partition");
  EXPECT_EQ(faults[0].second.served, 1u);
  EXPECT_EQ(faults[0].second.owed, 1u);  // key 3
  EXPECT_EQ(faults[0].second.missed, 0u);
  EXPECT_EQ(model.Controllers()[1].staleAtEnd, 1u);  // key 4 never came
}

TEST_F(FleetModelTest, ARecordStillLackingCountsAtTheServeThatFirstOwedItAndAsStaleUnlessReplaced) {
  model.Acknowledged(0, {{1, 10, 1}, {2, 20, 1}});
  model.SetCause(1, "partition");
  model.Served(1);
  model.JudgeDue(0ms);
  model.Acknowledged(0, {{2, 21, 1}});  // key 2 replaced since: not stale after, but owed anew
  model.CloseWindow("partition");
  model.SetCause(1, "restart");
  model.Served(1);
  model.CloseWindow("restart");
  const auto faults = model.Faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].second.owed, 2u);
  EXPECT_EQ(faults[0].second.missed, 2u);
  EXPECT_EQ(faults[0].second.staleAfter, 1u);  // key 1
  EXPECT_EQ(faults[1].second.owed, 1u);        // key 2 at 21; key 1 counted before
  EXPECT_EQ(faults[1].second.missed, 1u);      // judged when its window closed
}

TEST_F(FleetModelTest, AServeIsNotJudgedBeforeItsBound) {
  model.Acknowledged(0, {{1, 10, 1}});
  model.Served(1);
  model.JudgeDue(1h);
  EXPECT_EQ(model.Faults()[0].second.missed, 0u);
  model.JudgeDue(0ms);
  EXPECT_EQ(model.Faults()[0].second.missed, 1u);
}

TEST_F(FleetModelTest, ARecordOlderThanOneGotForItsKeyIsAStaleDelivery) {
  EXPECT_TRUE(model.Delivered(1, {{1, 20, 1}}));
  EXPECT_TRUE(model.Delivered(1, {{1, 20, 1}}));  // a resend of the same
  model.Acknowledged(1, {{2, 50, 1}});            // its own report is not something it got
  EXPECT_TRUE(model.Delivered(1, {{2, 40, 1}}));
  EXPECT_FALSE(model.Delivered(1, {{3, 5, 1}, {1, 19, 1}}));
  EXPECT_EQ(model.Controllers()[1].staleDeliveries, 1u);
  ASSERT_EQ(model.StaleExamples().size(), 1u);
}

TEST(FleetModelLostTest, AKeyAbsentOrOlderInTheRegisterIsLost) {
  const Register acknowledged{{1, 10}, {2, 20}, {3, 30}};
  struct Case {
    Register found;
    size_t lost;
  };
  const Case cases[] = {
      {{{1, 10}, {2, 20}, {3, 30}}, 0},
      {{{1, 11}, {2, 20}, {3, 31}, {4, 1}}, 0},  // later records replaced
                                                 // them
      {{{1, 10}, {3, 30}}, 1},
      {{{1, 9}, {2, 19}, {3, 30}}, 2},
      {{}, 3},
  };
  for (const Case& c : cases) {
    std::string example;
    EXPECT_EQ(FleetModel::Lost(acknowledged, c.found, &example), c.lost);
    EXPECT_EQ(example.empty(), c.lost == 0);
  }
}

}  // namespace
}  // namespace fleet
