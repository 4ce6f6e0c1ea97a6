/*
 * Checks the string lists that carry an object per entry: who frees the objects, how a limit drops
 * entries, how sorting and duplicates behave, and how text is split and joined. Tracked objects
 * record their destruction in a map that each test declares before its list, so the map is still
 * alive when the list's destructor frees them. Comparing the whole map shows both that the right
 * objects went and that no others did.
 */
#include "apb/StringLists.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using apb::TDuplicates;
using apb::TFCStringList;
using apb::TFStringList;
using apb::TLimitStringList;

// Counts how often each object was freed, so double frees and leaks both show.
struct Tracked {
  Tracked(std::map<int, int>& freed, int id) : freed_(freed), id_(id) {}
  // An id gets its entry in the map only when its object is freed, so an empty map means nothing
  // was freed.
  ~Tracked() { ++freed_[id_]; }
  std::map<int, int>& freed_;
  int id_;
};

TEST(StringListsTest, DeleteAndFree) {
  std::map<int, int> freed;
  TLimitStringList<Tracked> list;
  list.AddObject("a", new Tracked(freed, 1));
  list.AddObject("b", new Tracked(freed, 2));
  list.Add("c");  // no object

  list.DeleteAndFree(3);  // past the last entry: nothing
  list.DeleteAndFree(-1);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_TRUE(freed.empty());

  list.DeleteAndFree(2);  // entry without an object
  // Removes "a" and frees its object, although this list type leaves objects alone on Clear and
  // destruction.
  list.DeleteFirst();
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), "b");
  EXPECT_EQ(freed, (std::map<int, int>{{1, 1}}));
  list.DeleteAndFree(0);
  EXPECT_EQ(freed, (std::map<int, int>{{1, 1}, {2, 1}}));
}

TEST(StringListsTest, OwnershipAtClearAndDestruction) {
  enum Kind { kLimit, kOwning, kClearing };
  struct Case {
    const char* what;
    Kind kind;
    bool clearFirst;
    int freedByClear;
    int freedInAll;  // once the list is gone; each object at most once
  };
  const Case cases[] = {
      {"limit list destroyed", kLimit, false, 0, 0},
      {"limit list cleared", kLimit, true, 0, 0},
      {"owning list destroyed", kOwning, false, 0, 2},
      {"owning list cleared: entries gone, objects not freed", kOwning, true, 0, 0},
      {"clearing list destroyed", kClearing, false, 0, 2},
      {"clearing list cleared, then destroyed", kClearing, true, 2, 2},
  };
  for (const auto& c : cases) {
    std::map<int, int> freed;
    Tracked* objects[2];
    {
      // Held through the base type, so Clear and the destructor must reach the derived list for
      // the rows below to come out right.
      std::unique_ptr<TLimitStringList<Tracked>> list;
      if (c.kind == kLimit) list = std::make_unique<TLimitStringList<Tracked>>();
      if (c.kind == kOwning) list = std::make_unique<TFStringList<Tracked>>();
      if (c.kind == kClearing) list = std::make_unique<TFCStringList<Tracked>>();
      for (int id = 0; id < 2; ++id) {
        objects[id] = new Tracked(freed, id);
        list->AddObject("x" + std::to_string(id), objects[id]);
      }
      list->Add("no object");
      if (c.clearFirst) {
        list->Clear();
        EXPECT_EQ(list->Count(), 0) << c.what;
        // The map's size equals the number of freed objects only up to here; the freed[id] reads
        // further down add zero entries.
        EXPECT_EQ(static_cast<int>(freed.size()), c.freedByClear) << c.what;
      }
    }
    int freedOnce = 0;
    for (int id = 0; id < 2; ++id) {
      EXPECT_LE(freed[id], 1) << c.what;
      freedOnce += freed[id];
    }
    EXPECT_EQ(freedOnce, c.freedInAll) << c.what;
    for (int id = 0; id < 2; ++id) {
      // Runs after the counts were checked, since these deletes raise them too. Without it the
      // objects a list leaves behind would leak.
      if (freed[id] == 0) delete objects[id];  // what the list did not own
    }
  }
}

TEST(StringListsTest, LimitDropsTheFirstEntry) {
  std::map<int, int> freed;
  TFCStringList<Tracked> list;
  list.Limit = 2;
  EXPECT_TRUE(list.IsLimited());
  // Adding "3" pushes out "1" and adding "4" pushes out "2", each together with its object.
  for (int i = 1; i <= 4; ++i) list.AddObject(std::to_string(i), new Tracked(freed, i));
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), "3");
  EXPECT_EQ(list.Strings(1), "4");
  EXPECT_EQ(freed, (std::map<int, int>{{1, 1}, {2, 1}}));

  list.Limit = 1;  // count above the limit: nothing is removed
  list.Add("5");
  EXPECT_EQ(list.Count(), 3);

  TLimitStringList<Tracked> unlimited;
  for (int i = 0; i < 1000; ++i) unlimited.Add("k");
  EXPECT_EQ(unlimited.Count(), 1000);
}

TEST(StringListsTest, SortedOrderAndDuplicates) {
  TLimitStringList<Tracked> list;
  list.SetSorted(true);
  for (const char* t : {"9", "10", "-1", "-10", "-2", "100", "1", "b", "A"}) list.Add(t);
  // Text order, not numeric: "-10" comes before "-2" and "100" before "9".
  const char* expected[] = {"-1", "-10", "-2", "1", "10", "100", "9", "A", "b"};
  ASSERT_EQ(list.Count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(list.Strings(i), expected[i]) << i;

  int index = -1;
  EXPECT_TRUE(list.Find("a", index));  // case-insensitive
  EXPECT_EQ(index, 7);
  EXPECT_FALSE(list.Find("11", index));
  EXPECT_EQ(index, 6);  // insertion point after "100"

  list.Duplicates = TDuplicates::Error;
  EXPECT_THROW(list.Add("10"), apb::EStringListError);
  list.Duplicates = TDuplicates::Ignore;
  // Ignore returns the index of the entry already held, "10" at 4, and adds nothing.
  EXPECT_EQ(list.Add("10"), 4);
  EXPECT_EQ(list.Count(), 9);
  list.Duplicates = TDuplicates::Accept;
  list.Add("10");
  EXPECT_EQ(list.Count(), 10);
  // Ten entries make 9 the last valid index.
  EXPECT_THROW(list.Strings(10), std::out_of_range);
  EXPECT_THROW(list.Objects(-1), std::out_of_range);
}

TEST(StringListsTest, TextRoundTrip) {
  std::map<int, int> freed;
  TFCStringList<Tracked> list;
  list.AddObject("old", new Tracked(freed, 1));
  list.SetText("a\r\nb\nc\rd");
  EXPECT_EQ(freed, (std::map<int, int>{{1, 1}}));  // SetText clears through the owning Clear
  // Each of the three kinds of line break ends one entry, and "\r\n" counts as a single break.
  // Joining writes "\r\n" after every entry, so "d" gains one it did not have.
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n");
}

}  // namespace
