#include "server/server/history.h"

#include <algorithm>
#include <cassert>

#include "server/utils/console.h"
#include "server/utils/settings.h"

struct boardHistory::block {
  block* Later = nullptr;    // the next block of the same ring, or of the free list
  block* Earlier = nullptr;  // the one before in the same ring: a reader of the newest walks back
  std::size_t Used = 0;
  historyPoint Points[pointsPerBlock];
};

historyPoint historyPoint::of(std::int64_t nanos, std::uint32_t acc, bool light) {
  const std::uint64_t packed =
      (static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)) << 1) | (light ? 1u : 0u);
  return historyPoint{acc, static_cast<std::uint32_t>(packed),
                      static_cast<std::uint32_t>(packed >> 32)};
}

std::int64_t historyPoint::nanos() const {
  const std::uint64_t packed = (static_cast<std::uint64_t>(StampHigh) << 32) | StampLow;
  return static_cast<std::int64_t>(packed >> 1);
}

std::size_t boardHistory::blockBytes() {
  return sizeof(block);
}

boardHistory::boardHistory(std::size_t budgetBytes)
    : blockLimit_(std::max<std::size_t>(budgetBytes / sizeof(block), 1)),
      rings_(std::make_unique<ring[]>(65536)) {}

boardHistory::~boardHistory() {
  auto drop = [](block* b) {
    while (b) {
      block* later = b->Later;
      delete b;
      b = later;
    }
  };
  drop(free_);
  for (std::size_t id = 0; id < 65536; ++id) drop(rings_[id].Oldest);
}

void boardHistory::reindex(std::uint16_t id, std::size_t was, std::size_t now) {
  if (was == now) return;
  if (was == 0) {
    byBlocks_.emplace(now, id);
    return;
  }
  auto node = byBlocks_.extract({was, id});
  assert(!node.empty());
  if (now == 0) return;
  // The set's node is reused: a board's move costs no allocation.
  node.value().first = now;
  byBlocks_.insert(std::move(node));
}

boardHistory::block* boardHistory::takeBlock() {
  if (free_) {
    block* b = free_;
    free_ = b->Later;
    b->Later = nullptr;
    b->Earlier = nullptr;
    b->Used = 0;
    return b;
  }
  if (blocksInUse_ < blockLimit_) {
    ++blocksInUse_;
    return new block;
  }
  // Every block is in a ring: the board that holds the most gives up its oldest.
  assert(!byBlocks_.empty());
  const auto [count, victim] = *byBlocks_.rbegin();
  ring& r = rings_[victim];
  block* b = r.Oldest;
  r.Oldest = b->Later;
  if (r.Oldest)
    r.Oldest->Earlier = nullptr;
  else
    r.Newest = nullptr;
  r.Points -= b->Used;
  --r.Blocks;
  reindex(victim, count, r.Blocks);
  b->Later = nullptr;
  b->Used = 0;
  return b;
}

void boardHistory::add(std::uint16_t id, std::int64_t nanos, std::uint32_t acc, bool light) {
  ring& r = rings_[id];
  if (!r.Newest || r.Newest->Used == pointsPerBlock) {
    block* b = takeBlock();
    // The block may have come from this very ring, which may now be empty.
    if (r.Newest)
      r.Newest->Later = b;
    else
      r.Oldest = b;
    b->Earlier = r.Newest;
    r.Newest = b;
    const std::size_t was = r.Blocks++;
    reindex(id, was, r.Blocks);
  }
  r.Newest->Points[r.Newest->Used++] = historyPoint::of(nanos, acc, light);
  ++r.Points;
  ++r.Next;
}

historySlice boardHistory::since(std::uint16_t id, std::uint64_t since, std::size_t limit) const {
  historySlice out;
  const ring& r = rings_[id];
  const std::uint64_t oldest = r.Next - r.Points;
  std::uint64_t from = since < oldest || since > r.Next ? oldest : since;
  if (r.Next - from > limit) from = r.Next - limit;
  out.From = from;
  out.Next = r.Next;
  out.Points.reserve(r.Next - from);
  if (from == r.Next) return out;
  // Back from the newest to the block that holds from: a poller asks for the last few points of
  // a ring that may hold the whole budget.
  const block* b = r.Newest;
  std::uint64_t n = r.Next - b->Used;  // the number of b's first point
  while (n > from) {
    b = b->Earlier;
    n -= b->Used;
  }
  for (std::size_t skip = from - n; b; b = b->Later, skip = 0)
    out.Points.insert(out.Points.end(), b->Points + skip, b->Points + b->Used);
  return out;
}

void boardHistory::forget(std::uint16_t id) {
  ring& r = rings_[id];
  if (r.Newest) {
    r.Newest->Later = free_;
    free_ = r.Oldest;
  }
  reindex(id, r.Blocks, 0);
  r.Oldest = r.Newest = nullptr;
  r.Blocks = 0;
  r.Points = 0;
}

std::size_t boardHistory::held(std::uint16_t id) const {
  return rings_[id].Points;
}

namespace {

std::size_t historyBudgetMiB() {
  std::optional<std::uint64_t> mib = numberSetting(historyBudgetVariable, 1, 65536, "mebibytes");
  return mib ? static_cast<std::size_t>(*mib) : defaultHistoryMiB;
}

}  // namespace

boardHistory& readingHistory() {
  static boardHistory history(historyBudgetMiB() << 20);
  return history;
}
