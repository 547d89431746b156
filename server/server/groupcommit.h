#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

/// The most one request to the database carries: frames gathered into one write, and batches of
/// the queue.
inline constexpr std::size_t writeLineLimit = 5000;
inline constexpr std::size_t writeByteLimit = std::size_t{1} << 20;

/// The most requests of one loop's frames in flight at once; writes beyond it wait for one to be
/// answered, and the frames that come meanwhile join them. Without such a bound the requests
/// never merge once the load spreads them out: each answer frees one frame, which starts one
/// request (at 64 boards 8 300 frames/s and 122 us of CPU each with 64 allowed; 30 000-40 000
/// and 28-37 us with 4; bench/README.md). With one request at a time for each loop, 256 boards
/// on 4 loops reached 80 000 frames/s against 135 000 with 4.
inline constexpr int writesInFlightLimit = 4;

/// The write being gathered for the end of the event loop's turn.
struct gatheredWrite {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  bool sameTarget = true;  ///< for the database the new frame goes to
};

/// How a frame's lines go out.
enum class sendPlan {
  alone,     ///< nothing in flight or gathered: a request of its own, at once
  join,      ///< into the write gathered from the frames of this turn (begun if there is none)
  startNew,  ///< the gathered write is full or for another database: it goes now, a new one
             ///< begins with this frame
};

/// Where a frame's lines go. A frame whose send starts while requests of the forwarder are in
/// flight does not wait for them: it joins the frames of the same turn of the event loop, which
/// go out together at its end, within writeLineLimit and writeByteLimit (the body joins the
/// frames' lines with line feeds).
sendPlan planSend(bool requestsInFlight, const std::optional<gatheredWrite>& gathering,
                  std::size_t lines, std::size_t bytes, std::size_t lineLimit = writeLineLimit,
                  std::size_t byteLimit = writeByteLimit);

/// What an exchange with the database means for the points it carried.
enum class writeFate {
  delivered,  ///< an answer of 300 or less
  refused,    ///< any other answer: sending the same points again cannot succeed
  retry,      ///< no answer, or 408, 429 or a 5xx: the database will take them later
};

/// The bounds of group commit.
struct commitBounds {
  std::size_t InFlight = writesInFlightLimit;  ///< requests of the loop's frames at once
  std::size_t Lines = writeLineLimit;          ///< lines of one write
  std::size_t Bytes = writeByteLimit;          ///< bytes of one write's body
  /// Whole writes held for a free request beside the one being gathered; more go to the queue.
  std::size_t Waiting = 2;
  /// The longest a frame waits for the outcome of its write before it goes on without it.
  std::chrono::steady_clock::duration FrameWait = std::chrono::seconds(1);
  /// The longest a write may take, from the decoding of its first frame to its outcome; past
  /// it, its lines go to the queue.
  std::chrono::steady_clock::duration WriteLimit = std::chrono::seconds(120);
};

/// The group commit of one event loop's frames, as a rule over events: a frame is decoded, a
/// turn of the loop ends, a request is answered, time passes, the stop begins. Each event adds
/// to `actions` what the caller must do, in the order of its fields. No I/O, no clock and no
/// lock of its own: the caller gives the time and makes one call at a time.
///
/// A frame waits for the outcome of the write that carries its lines for at most FrameWait.
/// When one had to go on without it, the database is taken for slow: later frames go on as soon
/// as their lines are in the journal, writes that find no free request go to the queue instead
/// of waiting in memory, and this lasts until a request is answered within FrameWait again.
class groupCommit {
 public:
  using clock = std::chrono::steady_clock;
  using writeId = std::uint64_t;
  using frameId = std::uint64_t;

  /// A frame stops waiting: with its write's fate, or with none when it goes on without it (its
  /// lines are in the journal or the queue by then).
  struct release {
    frameId Frame = 0;
    std::optional<writeFate> Fate;
  };
  /// A request to start now, with the time its write has left.
  struct send {
    writeId Write = 0;
    clock::duration Limit{};
  };
  /// The fate of a write whose frames went on, some or all, before it came.
  struct late {
    writeId Write = 0;
    writeFate Fate = writeFate::delivered;
    std::size_t Lines = 0;  ///< the lines of the frames that went on
  };

  /// What to do, in this order. Cleared by the caller; each event only appends.
  struct actions {
    /// Put the lines of the write that are not in the journal yet into it.
    std::vector<writeId> Journal;
    /// Start these requests (their lines not yet in the journal go there first).
    std::vector<send> Send;
    /// These writes are not sent: their lines go to the queue and the write is forgotten.
    std::vector<writeId> Queue;
    std::vector<release> Release;
    std::vector<late> Late;
    bool TurnEnd = false;                   ///< call turnEnded once this turn of the loop is over
    std::optional<clock::time_point> Wake;  ///< call tick then; none: no tick is needed
    bool SlowStarted = false;               ///< a frame went on without its write's outcome
    bool SlowEnded = false;                 ///< a request was answered within FrameWait again

    void clear();
  };

  explicit groupCommit(commitBounds bounds = {});

  /// Frame f, decoded at now, has lines (bytes of body) for the database target. Returns the
  /// write its lines join; the caller appends them to that write's body (a new write when
  /// newWrite says so).
  struct placement {
    writeId Write = 0;
    bool NewWrite = false;
  };
  placement frame(frameId f, std::uint64_t target, std::size_t lines, std::size_t bytes,
                  clock::time_point now, actions& out);
  /// The turn of the loop in which frames were gathered is over.
  void turnEnded(clock::time_point now, actions& out);
  /// Write id, sent at sentAt, had its outcome at now. The caller has queued or settled its lines.
  void answered(writeId id, writeFate fate, clock::time_point sentAt, clock::time_point now,
                actions& out);
  /// The time asked for in Wake (or later) has come.
  void tick(clock::time_point now, actions& out);
  /// The graceful stop: no frame waits any more, nothing is sent any more, and the lines of
  /// frames that come now go to the queue at once.
  void stop(actions& out);

  std::size_t inFlight() const { return inFlight_.size(); }
  std::size_t waitingFrames() const;
  bool slow() const { return slow_; }
  bool stopped() const { return stopped_; }

 private:
  struct frameEntry {
    frameId Id = 0;
    clock::time_point Decoded;
    std::size_t Lines = 0;
  };
  struct write {
    writeId Id = 0;
    std::uint64_t Target = 0;
    std::size_t Lines = 0, Bytes = 0;
    clock::time_point FirstDecoded;
    std::vector<frameEntry> Frames;  // still waiting, oldest first
    std::size_t LinesWentOn = 0;     // of frames that went on without its outcome
    bool Journaled = true;           // no line joined since it was last journaled
    clock::time_point SentAt;
  };

  write begin(std::uint64_t target, clock::time_point now);
  void sendOrQueue(write w, clock::time_point now, actions& out);
  void toQueue(write& w, actions& out);
  void goOn(write& w, actions& out);
  /// Sends what waits while requests are free; withGathering: the write being gathered too.
  void pump(clock::time_point now, bool withGathering, actions& out);
  void releaseJournaled(actions& out);
  void finish(actions& out);

  commitBounds bounds_;
  std::optional<write> gathering_;
  std::deque<write> waiting_;    // whole, for a free request, oldest first
  std::vector<write> inFlight_;  // at most bounds_.InFlight
  writeId nextWrite_ = 1;
  bool slow_ = false;
  bool stopped_ = false;
  bool turnEndDue_ = false;
};
