// A photo's way to the disk, decided in one place: where its temporary file
// is created and its content written (on the loop or by workers), how and
// when it is flushed, how it is published and by which naming rules its
// final name is chosen. The way is a value computed by one pure function,
// planPhoto(), from the facts of the photo's volume (found once per folder
// and kept, with what the receiver learned there since), the photo's size
// and what the process has (workers, a whole-file-system flush). The rest
// of ingest follows the plan.
//
// The one judgement that changes with time is whether a volume's grouped
// flush still pays (FlushJudge): a flush of the whole file system also
// writes out every other program's unwritten data there, so while another
// program writes much, each photo in the group waits for that program too.

#ifndef QM_INGEST_STORAGE_PLAN_H_
#define QM_INGEST_STORAGE_PLAN_H_

#include <cstdint>
#include <string>

#include "ingest/name_rules.h"
#include "platform/fs.h"

namespace qm {

// Whether a volume's grouped flush of the whole file system makes photos
// wait for other programs' data, judged from measured times. A grouped
// flush covers many photos and so may take somewhat longer than one photo's
// own flush; when it takes much longer (more than kSlowerFactor times the
// photo's own flush and kMarginMs more), another program's unwritten data
// is being written with it, and the volume's small photos flush each by
// itself for the next kPerFileRun of them; then the grouped flush is tried
// again, with fresh figures. A try that is judged slow again doubles the
// next run (up to kMaxPerFileRun), since each try makes a group of photos
// wait; a full round of kProbeEvery photos judged sound brings the run back
// to kPerFileRun. While the grouped flush is used, one small photo in
// kProbeEvery flushes by itself, so both figures stay current. Times are
// smoothed (each new one counts a quarter).
class FlushJudge {
 public:
  static constexpr double kSlowerFactor = 4;
  static constexpr double kMarginMs = 10;
  static constexpr uint32_t kProbeEvery = 16;
  static constexpr uint32_t kPerFileRun = 256;
  static constexpr uint32_t kMaxPerFileRun = 16 * kPerFileRun;

  // For the next small photo: true when it should flush by itself (a probe,
  // or the grouped flush judged too slow); false when it joins the group.
  bool ownFlushDue() const { return perFileLeft_ > 0 || planned_ % kProbeEvery == 0; }
  // The next small photo was planned (`ownFlush` as ownFlushDue said).
  void planned(bool ownFlush);
  // A small photo's wait for its grouped flush, or for its own flush.
  void groupedFlushTook(double ms);
  void ownFlushTook(double ms);

  bool judgedTooSlow() const { return perFileLeft_ > 0; }
  // The length of the next run of own flushes once the group is judged slow.
  uint32_t nextRun() const { return runLength_; }
  double groupedMs() const { return groupedMs_; }
  double ownMs() const { return ownMs_; }

 private:
  void judge();
  double groupedMs_ = 0;  // 0: no figure yet
  double ownMs_ = 0;
  uint32_t planned_ = 0;
  uint32_t perFileLeft_ = 0;
  uint32_t runLength_ = kPerFileRun;
};

// True when a grouped flush that takes `groupedMs` makes photos wait much
// longer than their own flush taking `ownMs` would (either 0: not known,
// false).
bool groupedFlushTooSlow(double groupedMs, double ownMs);

// What the receiver knows of the volume that holds one folder: the facts
// the system gave and what the receiver learned there since.
struct VolumeState {
  bool known = false;  // the facts were found (else: assumed a disk)
  fs::VolumeFacts facts;
  fs::PublishWay publishWay = fs::PublishWay::exclusiveRename;  // the way that worked last
  bool refusedAName = false;  // a name the Windows rules forbid was refused here
  // The folder's own entry is flushed into its parent (and so on up to the
  // output folder), so a power cut cannot take the folder with its photos.
  bool entryDurable = false;
  FlushJudge flushJudge;
};

// What the process has to store photos with.
struct StorageMeans {
  bool flushWorkers = false;   // workers for flushes (and content writes)
  bool folderWorkers = false;  // workers for folder operations
  bool wholeFlush = false;     // the grouped flush of the whole file system
  NameRules hostNames = kHostNameRules;
  // File data the machine holds written but not on the drive, as last read
  // (fs::unwrittenBytesOnMachine; 0 when unknown).
  uint64_t unwrittenBytes = 0;
};

// Past this much unwritten data on the machine a grouped flush is not
// started: it would wait for whatever of it lies on the photos' volume,
// which is more than a few photos' flushes (the receiver's own small photos
// in flight stay well below it). Past it, too, the system may hold up any
// write or create until some of it is written, so no disk operation of a
// photo is left on the loop.
inline constexpr uint64_t kGroupedFlushMaxUnwritten = 64ull << 20;

enum class FlushWay {
  none,     // held in memory: nothing to flush
  grouped,  // one flush of the whole file system for every photo complete before it
  own,      // the file's data flushed, then the move, then its folder flushed (grouped per folder)
};

struct PhotoPlan {
  bool foldersOffLoop = false;  // temporary file created and names queried by folder workers
  bool writeOffLoop = false;    // content written by the flush workers
  FlushWay flush = FlushWay::own;
  // The flush's time goes to the volume's FlushJudge (small photos on a
  // volume where the grouped flush reaches the drive).
  bool judged = false;
  fs::PublishWay publish = fs::PublishWay::exclusiveRename;  // the first way tried
  NameRules names = kHostNameRules;  // the rules the stored name must fit
  bool flushParents = false;  // the folder's entry must be flushed into its parent first
  // Names in flight are compared folded for case and normalisation (as the
  // volume may compare them), else as they are: two photos whose names
  // differ only so are two files where the volume does not fold.
  bool foldNames = true;
  bool operator==(const PhotoPlan&) const = default;
};

// The largest photo that joins a grouped flush: there a flush's fixed cost
// dominates, while a larger photo's own flush costs about its writing anyway,
// and a grouped flush that waits for large photos' data would hold up every
// other write to the disk for that long.
inline constexpr int64_t kGroupedFlushMaxBytes = 1 << 20;

// The plan for a photo of `size` bytes into a folder on `volume` (in the
// output folder itself when `outputFolder`; its content `hashed` for a
// receipt). Where the facts are not known yet (before the first temporary
// file there), it plans for a disk with each file flushed by itself, and is
// asked again once they are.
PhotoPlan planPhoto(const VolumeState& volume, int64_t size, bool outputFolder,
                    const StorageMeans& means, bool hashed = false);

}  // namespace qm

#endif  // QM_INGEST_STORAGE_PLAN_H_
