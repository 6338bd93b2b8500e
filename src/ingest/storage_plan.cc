// A photo's way to the disk; see storage_plan.h.

#include "ingest/storage_plan.h"

#include "protocol/recv.h"

namespace qm {
namespace {

// Each new figure counts a quarter against the ones before.
double smoothed(double before, double now) { return before == 0 ? now : before * 0.75 + now * 0.25; }

}  // namespace

bool groupedFlushTooSlow(double groupedMs, double ownMs) {
  if (groupedMs <= 0 || ownMs <= 0) return false;
  return groupedMs > FlushJudge::kSlowerFactor * ownMs + FlushJudge::kMarginMs;
}

void FlushJudge::planned(bool ownFlush) {
  ++planned_;
  if (ownFlush && perFileLeft_ > 0 && --perFileLeft_ == 0) {
    // The run is over: the grouped flush is tried again and judged afresh.
    groupedMs_ = 0;
    planned_ = 1;  // the next photo joins the group; a probe follows in kProbeEvery
  }
}

void FlushJudge::groupedFlushTook(double ms) {
  groupedMs_ = smoothed(groupedMs_, ms);
  judge();
}

void FlushJudge::ownFlushTook(double ms) {
  ownMs_ = smoothed(ownMs_, ms);
  judge();
}

void FlushJudge::judge() {
  if (perFileLeft_ > 0) return;
  if (groupedFlushTooSlow(groupedMs_, ownMs_)) {
    perFileLeft_ = runLength_;
    runLength_ = runLength_ * 2 > kMaxPerFileRun ? kMaxPerFileRun : runLength_ * 2;
    return;
  }
  if (groupedMs_ > 0 && ownMs_ > 0 && planned_ >= kProbeEvery) runLength_ = kPerFileRun;
}

PhotoPlan planPhoto(const VolumeState& volume, int64_t size, bool outputFolder,
                    const StorageMeans& means, bool hashed) {
  PhotoPlan plan;
  const fs::VolumeFacts& facts = volume.facts;
  const bool inMemory = volume.known && facts.inMemory;
  // On a disk a folder operation or a write waits for the folder's or the
  // disk's other changes, which would hold up the loop; as a round trip to
  // a worker it also holds up the connection's next photo, which costs less
  // than a large photo's transfer and more than a small one's. In memory
  // they return at once.
  // While the machine holds much unwritten data, the system makes every
  // writer wait for it to drain (a write, a create), so then a small photo's
  // operations go to the workers too.
  const bool large = size > kChunkLimit;
  const bool throttled = means.unwrittenBytes > kGroupedFlushMaxUnwritten;
  plan.foldersOffLoop = means.folderWorkers && (large || throttled) && !inMemory;
  // A large photo hashed for a receipt has each chunk copied for its hash
  // anyway: in memory too the same copy is written by a worker, while the
  // loop reads other connections.
  plan.writeOffLoop =
      means.flushWorkers && (inMemory ? large && hashed : large || throttled);
  if (inMemory) {
    plan.flush = FlushWay::none;
  } else {
    // The grouped flush only where it is known to reach the drive, and only
    // for small photos while it does not make them wait for others' data:
    // not while the machine holds much unwritten data, nor while the
    // volume's figures say it takes much longer than their own flushes.
    const bool groupable = means.wholeFlush && volume.known && facts.wholeFlushReachesDrive &&
                           size <= kGroupedFlushMaxBytes;
    plan.judged = groupable;
    plan.flush = groupable && !volume.flushJudge.ownFlushDue() &&
                         means.unwrittenBytes <= kGroupedFlushMaxUnwritten
                     ? FlushWay::grouped
                     : FlushWay::own;
  }
  plan.publish = volume.known ? volume.publishWay : fs::PublishWay::exclusiveRename;
  plan.names = volume.known && (facts.windowsNames || volume.refusedAName) ? NameRules::windows
                                                                          : means.hostNames;
  plan.flushParents = !outputFolder && !inMemory && !volume.entryDurable;
  plan.foldNames = !volume.known || facts.foldsNames;
  return plan;
}

}  // namespace qm
