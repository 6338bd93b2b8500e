// The storage plan from a table of volumes, sizes and means, and the
// judgement of the grouped flush from sequences of measured times.

#include "ingest/storage_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// Checks planPhoto against a table of volumes, sizes and means, and FlushJudge against times given
// by hand, so no disk, worker or clock takes part. The table's volumes are set up once and shared
// by its rows, each of which spells out the plan it expects. The judge test is one long sequence
// on a single object: every step starts from the counts and figures the step before left, so its
// steps cannot be reordered or dropped singly.
constexpr int64_t kSmall = 64 << 10;
// The table expects 64 KiB to stay on the loop and 1 MiB to go to the workers, so it relies on
// kChunkLimit being at least the one and below the other.
constexpr int64_t kLarge = 32 << 20;

// A known volume whose judge has planned_ at 1. At 0 the judge asks for a probe (0 % 16 == 0), and
// the rows that expect a grouped flush would get an own one.
VolumeState disk(bool wholeFlushReaches) {
  VolumeState v;
  v.known = true;
  v.facts.wholeFlushReachesDrive = wholeFlushReaches;
  // Past the first photo, which probes its own flush.
  v.flushJudge.planned(true);
  return v;
}

TEST(StoragePlanTest, FollowsTheVolumeTheSizeAndTheMeans) {
  const StorageMeans all{true, true, true, NameRules::posix};
  const StorageMeans noWholeFlush{true, true, false, NameRules::posix};
  const StorageMeans noWorkers{false, false, true, NameRules::posix};
  // One byte past the bound, and exactly at it in the next line: planPhoto throttles above the
  // bound and still groups at it.
  const StorageMeans muchUnwritten{true, true, true, NameRules::posix, kGroupedFlushMaxUnwritten + 1};
  const StorageMeans someUnwritten{true, true, true, NameRules::posix, kGroupedFlushMaxUnwritten};

  VolumeState unknown;
  VolumeState memory;
  memory.known = true;
  memory.facts.inMemory = true;
  VolumeState kernelDisk = disk(true);
  VolumeState fuse = disk(false);
  fuse.publishWay = fs::PublishWay::placeholder;
  fuse.facts.windowsNames = true;
  VolumeState refusing = disk(false);
  refusing.refusedAName = true;
  VolumeState busy = disk(true);
  // Without an own figure this call gives no verdict. The next one compares 400 with 4 * 8 + 10 =
  // 42 and starts a run of own flushes, which the table cannot use up because planPhoto only reads
  // the volume.
  busy.flushJudge.groupedFlushTook(400);
  busy.flushJudge.ownFlushTook(8);
  VolumeState durableFolder = disk(true);
  durableFolder.entryDurable = true;
  VolumeState exactNames = disk(true);
  // The other known volumes keep the default of VolumeFacts, which their rows need to be true.
  exactNames.facts.foldsNames = false;
  VolumeState exactMemory = memory;
  exactMemory.facts.foldsNames = false;

  using P = fs::PublishWay;
  struct Case {
    const char* what;
    // A reference, so the volumes must outlive the table; the means are copied into each row.
    const VolumeState& volume;
    int64_t size;
    bool outputFolder;
    StorageMeans means;
    // foldersOffLoop, writeOffLoop, flush, judged, publish, names, flushParents,
    // foldNames
    PhotoPlan plan;
    bool hashed = false;  // for a receipt
  };
  // A plan that stops at flushParents expects foldNames to be true, its default in PhotoPlan. An
  // own flush can still have judged set: on a volume that could group, a small photo's time goes
  // to the judge whichever flush it gets.
  const Case cases[] = {
      {"facts unknown yet: a disk, own flush", unknown, kSmall, false, all,
       {false, false, FlushWay::own, false, P::exclusiveRename, NameRules::posix, true}},
      {"facts unknown, large: workers", unknown, kLarge, true, all,
       {true, true, FlushWay::own, false, P::exclusiveRename, NameRules::posix, false}},
      {"memory: no flush, all on the loop", memory, kLarge, false, all,
       {false, false, FlushWay::none, false, P::exclusiveRename, NameRules::posix, false}},
      {"kernel disk, small: grouped", kernelDisk, kSmall, true, all,
       {false, false, FlushWay::grouped, true, P::exclusiveRename, NameRules::posix, false}},
      {"kernel disk, 1 MiB: still grouped", kernelDisk, kGroupedFlushMaxBytes, true, all,
       {true, true, FlushWay::grouped, true, P::exclusiveRename, NameRules::posix, false}},
      {"kernel disk, large: own", kernelDisk, kGroupedFlushMaxBytes + 1, true, all,
       {true, true, FlushWay::own, false, P::exclusiveRename, NameRules::posix, false}},
      {"no whole flush in the process", kernelDisk, kSmall, true, noWholeFlush,
       {false, false, FlushWay::own, false, P::exclusiveRename, NameRules::posix, false}},
      {"much unwritten data on the machine: own, off the loop", kernelDisk, kSmall, true,
       muchUnwritten,
       {true, true, FlushWay::own, true, P::exclusiveRename, NameRules::posix, false}},
      {"much unwritten data, memory: on the loop", memory, kSmall, true, muchUnwritten,
       {false, false, FlushWay::none, false, P::exclusiveRename, NameRules::posix, false}},
      {"unwritten data up to the bound: grouped", kernelDisk, kSmall, true, someUnwritten,
       {false, false, FlushWay::grouped, true, P::exclusiveRename, NameRules::posix, false}},
      {"no workers: all on the loop", kernelDisk, kLarge, true, noWorkers,
       {false, false, FlushWay::own, false, P::exclusiveRename, NameRules::posix, false}},
      {"FUSE, small: own flush, its publish way and names", fuse, kSmall, true, all,
       {false, false, FlushWay::own, false, P::placeholder, NameRules::windows, false}},
      {"a name refused there: Windows names", refusing, kSmall, true, all,
       {false, false, FlushWay::own, false, P::exclusiveRename, NameRules::windows, false}},
      {"grouped flush judged too slow: own", busy, kSmall, true, all,
       {false, false, FlushWay::own, true, P::exclusiveRename, NameRules::posix, false}},
      {"session folder not yet durable", kernelDisk, kSmall, false, all,
       {false, false, FlushWay::grouped, true, P::exclusiveRename, NameRules::posix, true}},
      {"session folder durable", durableFolder, kSmall, false, all,
       {false, false, FlushWay::grouped, true, P::exclusiveRename, NameRules::posix, false}},
      {"memory, large, hashed: written by the workers", memory, kLarge, false, all,
       {false, true, FlushWay::none, false, P::exclusiveRename, NameRules::posix, false}, true},
      {"memory, small, hashed: on the loop", memory, kSmall, false, all,
       {false, false, FlushWay::none, false, P::exclusiveRename, NameRules::posix, false}, true},
      {"memory, large, hashed, no workers: on the loop", memory, kLarge, false, noWorkers,
       {false, false, FlushWay::none, false, P::exclusiveRename, NameRules::posix, false}, true},
      {"kernel disk, large, hashed: as without", kernelDisk, kGroupedFlushMaxBytes + 1, true, all,
       {true, true, FlushWay::own, false, P::exclusiveRename, NameRules::posix, false}, true},
      {"a volume that compares names as they are", exactNames, kSmall, true, all,
       {false, false, FlushWay::grouped, true, P::exclusiveRename, NameRules::posix, false,
        false}},
      {"memory that compares names as they are", exactMemory, kSmall, true, all,
       {false, false, FlushWay::none, false, P::exclusiveRename, NameRules::posix, false,
        false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhotoPlan plan = planPhoto(c.volume, c.size, c.outputFolder, c.means, c.hashed);
    // Compared one by one, so that a failure names the field as well as the row; a field added to
    // PhotoPlan needs its own line here.
    EXPECT_EQ(plan.foldersOffLoop, c.plan.foldersOffLoop);
    EXPECT_EQ(plan.writeOffLoop, c.plan.writeOffLoop);
    EXPECT_EQ(plan.flush, c.plan.flush);
    EXPECT_EQ(plan.judged, c.plan.judged);
    EXPECT_EQ(plan.publish, c.plan.publish);
    EXPECT_EQ(plan.names, c.plan.names);
    EXPECT_EQ(plan.flushParents, c.plan.flushParents);
    EXPECT_EQ(plan.foldNames, c.plan.foldNames);
  }
}

TEST(StoragePlanTest, AGroupedFlushIsTooSlowOnlyWhenMuchSlowerThanAnOwnFlush) {
  struct Case {
    double groupedMs, ownMs;
    bool tooSlow;
  };
  // For an own flush of 5 ms the bound is 4 * 5 + 10 = 30, and only a time above it is too slow:
  // 30 passes, 31 does not. For 0.5 ms the bound is 12, nearly all of it margin, so 24 times as
  // long still passes.
  for (Case c : {Case{0, 5, false}, Case{500, 0, false}, Case{15, 5, false}, Case{30, 5, false},
                 Case{31, 5, true}, Case{12, 0.5, false}, Case{40, 0.5, true}, Case{575, 10, true}}) {
    SCOPED_TRACE(std::to_string(c.groupedMs) + " vs " + std::to_string(c.ownMs));
    EXPECT_EQ(groupedFlushTooSlow(c.groupedMs, c.ownMs), c.tooSlow);
  }
}

// Follows the small photos of one volume: which flush each is planned with,
// as the figures come in.
TEST(StoragePlanTest, TheJudgeProbesSwitchesToOwnFlushesAndTriesTheGroupAgain) {
  FlushJudge judge;
  // The first photo probes its own flush; the next ones join the group.
  EXPECT_TRUE(judge.ownFlushDue());
  judge.planned(true);
  judge.ownFlushTook(5);
  // Starts at 1 since the probe is already counted: fifteen grouped photos bring planned_ to 16,
  // which makes the next one a probe.
  for (uint32_t i = 1; i < FlushJudge::kProbeEvery; ++i) {
    EXPECT_FALSE(judge.ownFlushDue()) << i;
    judge.planned(false);
    judge.groupedFlushTook(8);  // a quiet disk: the group pays
  }
  EXPECT_TRUE(judge.ownFlushDue());  // the next probe
  judge.planned(true);
  judge.ownFlushTook(5);
  EXPECT_FALSE(judge.judgedTooSlow());

  // Another program's data makes the grouped flushes long.
  for (int i = 0; i < 3 && !judge.judgedTooSlow(); ++i) {
    judge.planned(false);
    // The first pass is enough: 8 * 0.75 + 500 * 0.25 = 131, past the bound of 30.
    judge.groupedFlushTook(500);
  }
  ASSERT_TRUE(judge.judgedTooSlow());
  for (uint32_t i = 0; i < FlushJudge::kPerFileRun; ++i) {
    ASSERT_TRUE(judge.ownFlushDue()) << i;
    // This call counts the run down. The times reported meanwhile only move the own figure, as no
    // verdict is made during a run.
    judge.planned(true);
    judge.ownFlushTook(6);
  }
  // The run is over: the group is tried again, judged on new figures only.
  EXPECT_FALSE(judge.judgedTooSlow());
  // Only the grouped figure is cleared; the own one stays as the measure for the next try. With no
  // grouped figure there is no verdict, so the time reported after the run's last photo leaves the
  // doubled length alone.
  EXPECT_EQ(judge.groupedMs(), 0);
  EXPECT_FALSE(judge.ownFlushDue());
  // Still slow: the next run is twice as long, and so on up to the bound.
  for (uint32_t run : {2 * FlushJudge::kPerFileRun, 4 * FlushJudge::kPerFileRun}) {
    EXPECT_EQ(judge.nextRun(), run);
    judge.planned(false);
    // With no figure before it, 500 counts in full, so one slow flush starts the next run.
    judge.groupedFlushTook(500);
    ASSERT_TRUE(judge.judgedTooSlow());
    uint32_t own = 0;
    // The bound on own ends the loop should the run never finish.
    while (judge.ownFlushDue() && own <= FlushJudge::kMaxPerFileRun) {
      judge.planned(true);
      ++own;
    }
    EXPECT_EQ(own, run);
  }
  // Sound again for a whole round of photos: runs are short again.
  for (uint32_t i = 0; i < FlushJudge::kProbeEvery; ++i) {
    // Asked before planned(), which changes the answer. planned_ is 1 here, so the fifteenth pass
    // brings it to 16 and its grouped time sets the run back from 2048 to 256; the last pass is
    // the probe.
    bool own = judge.ownFlushDue();
    judge.planned(own);
    own ? judge.ownFlushTook(5) : judge.groupedFlushTook(9);
  }
  EXPECT_FALSE(judge.judgedTooSlow());
  EXPECT_EQ(judge.nextRun(), FlushJudge::kPerFileRun);
}

}  // namespace
}  // namespace qm
