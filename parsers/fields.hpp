#pragma once
// The fields a file reader fills, and the work it hands to the other cores.
// Not part of the public API.
//
// The JSON reader runs on one thread and does as little as it can per token:
// the strings of point texts and table entries are appended to a batch (a
// tape of strings and markers), and every full batch becomes an OpenMP task
// that converts its texts, tests its points and keeps its first failure. Each
// failure is a property of its own entry, so the field's error is the one of
// its lowest failing entry: the same whatever the schedule, and the same as a
// conversion entry by entry in file order would give.
//
// Point lists are written into their final vector in place (sized from a
// count read earlier where the file has one), table entries into per-batch
// arrays indexed by their position in the file.
#include <atomic>
#include <cstring>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "core/result.hpp"
#include "ff/element.hpp"
#include "parsers/subgroup.hpp"
#include "parsers/text.hpp"
#include "types/proving_key.hpp"
#include "types/types.hpp"

namespace g16::parsers::detail {

struct Tape;

// What one read shares with its tasks.
struct ReadTasks {
  ReadTasks();
  ~ReadTasks();

  RegionErrors errors;
  bool parallel = false;  // tasks run on other threads (else at once)
  std::atomic<size_t> inFlight{0};
  size_t maxInFlight = 0;

  // Keeps the reader from running far ahead of the tasks (each waiting batch
  // holds its texts in memory).
  void Throttle() const;
  // Every task handed over so far has finished.
  void Drain() const;

  // Tapes are used again once their task is done: fresh ones would cost a
  // page fault every few kilobytes on the reader's thread.
  std::unique_ptr<Tape> TakeTape();
  void GiveBack(Tape* t) noexcept;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Tape>> free_;
};

// Strings and markers of a run of entries, as the reader saw them.
struct Tape {
  enum Op : uint64_t { kString = 0, kPair = uint64_t{1} << 62, kEnd = uint64_t{2} << 62 };
  static constexpr uint64_t kKindMask = uint64_t{3} << 62;

  // Filled through cursors: the reader's thread appends a string per token,
  // so this is the hottest code of a load.
  std::vector<char> bytes;
  std::vector<uint64_t> ops;  // kString | stored length, kPair, kEnd
  size_t used = 0, opCount = 0;
  size_t entries = 0;

  void Clear() { used = opCount = entries = 0; }
  void Reserve(size_t byteCount, size_t opsCount) {
    if (bytes.size() < byteCount) bytes.resize(byteCount);
    if (ops.size() < opsCount) ops.resize(opsCount);
  }
  void Op(uint64_t op) {
    if (opCount == ops.size()) ops.resize(2 * ops.size() + 16);
    ops[opCount++] = op;
  }
  // Past the length bound a text is refused whatever follows, so one byte
  // more than the bound keeps its verdict (and its prefix, which decides the
  // form) without copying it whole.
  void String(std::string_view s) {
    const size_t n = s.size() <= kMaxNumberText ? s.size() : kMaxNumberText + 1;
    if (bytes.size() - used < n) bytes.resize(2 * bytes.size() + n);
    if (n > 0) std::memcpy(bytes.data() + used, s.data(), n);
    used += n;
    Op(kString | n);
  }
};

// Room for points that tasks fill in place: allocated, never zeroed, so the
// first touch of each page happens on the task that writes it and not on the
// reader's thread. Every slot is written before it is read.
template <class Point>
class PointStore {
  static_assert(std::is_trivially_copyable_v<Point> && std::is_trivially_destructible_v<Point>);

 public:
  PointStore() = default;
  PointStore(PointStore&& o) noexcept : data_(std::exchange(o.data_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
  PointStore& operator=(PointStore&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~PointStore() {
    if (data_) std::allocator<Point>().deallocate(data_, cap_);
  }
  Point* data() const { return data_; }
  size_t capacity() const { return cap_; }
  // Capacity at least n, the first `keep` points kept.
  void Grow(size_t n, size_t keep) {
    if (n <= cap_) return;
    Point* fresh = std::allocator<Point>().allocate(n);
    if (keep > 0) std::memcpy(static_cast<void*>(fresh), data_, keep * sizeof(Point));
    PointStore old;
    old.data_ = std::exchange(data_, fresh);
    old.cap_ = std::exchange(cap_, n);
  }

 private:
  Point* data_ = nullptr;
  size_t cap_ = 0;
};

// A list of points, or one point (then at most one entry).
template <class Point>
class PointField {
 public:
  static constexpr bool kG2 = std::is_same_v<Point, types::G2>;
  static constexpr size_t kNone = ~size_t{0};
  // Entries per task: similar task times (a G2 entry costs about eight G1 ones).
  static constexpr size_t kBatch = kG2 ? 4096 : 16384;
  // Fields this small test each G2 point on its own (cheaper than combinations).
  static constexpr size_t kSmall = 64;

  // Entries that are empty point texts (null, []) are the identity.
  bool emptyIsIdentity = false;

  void Bind(ReadTasks* tasks) { tasks_ = tasks; }

  // ---- reader side ----
  void Reset();
  void Reserve(size_t n) { points_.Grow(n, 0); }
  void BeginEntry() {
    if (!tape_) NewTape();
    strings_ = pairs_ = 0;
  }
  void BeginPair() {
    // Pairs after z are never read; a third pair only counts.
    if (pairs_ < 3) tape_->Op(Tape::kPair);
    ++pairs_;
  }
  void AddString(std::string_view s) {
    if constexpr (kG2) {
      // Strings of z (the third pair) are never read.
      if (pairs_ <= 2) tape_->String(s);
    } else {
      // x and y are read; z only has to be there.
      if (strings_ < 2) tape_->String(s);
      if (strings_ == 2) tape_->String({});
      ++strings_;
    }
  }
  void EndEntry() {
    tape_->Op(Tape::kEnd);
    ++entries_;
    if (++tape_->entries == kBatch) Launch();
  }
  // Hands over the open batch (end of input).
  void Flush() {
    if (tape_ && tape_->entries > 0) Launch();
  }

  // ---- after the read (all tasks done) ----
  // The field's error (its lowest failing entry's), or its points.
  Status Finish(std::vector<Point>& out);
  // The same, leaving the points in their store.
  Status Finish(PointStore<Point>& out, size_t& count);
  // A single point: missing or null reads as the empty text.
  Status FinishOne(Point& out);

 private:
  struct Outcome {
    size_t firstBad = kNone;  // within the batch
    std::optional<Error> error;
    std::optional<Error> fatal;  // no random bytes: the check could not run
    bool summed = false;
    CombinationSums sums;
  };

  void NewTape();
  void Launch();
  Point* Slots(size_t begin, size_t n);
  Status Check();
  void Convert(const Tape& tape, Point* out, Outcome& o, bool perPoint) const;
  size_t FirstOutsideSubgroup(size_t limit) const;

  ReadTasks* tasks_ = nullptr;
  PointStore<Point> points_;
  size_t entries_ = 0;   // entries read
  size_t launched_ = 0;  // entries handed to tasks
  std::unique_ptr<Tape> tape_;
  std::deque<Outcome> outcomes_;  // one per batch; tasks keep references
  std::vector<size_t> batchBegin_;
  size_t strings_ = 0, pairs_ = 0;  // within the current entry
};

// A list of tables (constraint index -> scalar text), kept in one of three ways.
class TableListField {
 public:
  enum class Keep {
    kRecord,  // types::Table per wire (the record API)
    kRows,    // index and field element per entry, for the compact key
  };
  static constexpr size_t kBatch = 32768;

  Keep keep = Keep::kRecord;
  void Bind(ReadTasks* tasks) { tasks_ = tasks; }

  // ---- reader side ----
  void Reset();
  void Reserve(size_t n) { tableStart_.reserve(n + 1); }
  void BeginTable() { tableStart_.push_back(entries_); }
  void Key(std::string_view k) { key_.assign(k.substr(0, kMaxNumberText + 1)); }
  void Value(std::string_view v) {
    if (!tape_) NewTape();
    tape_->String(key_);
    tape_->String(v);
    ++entries_;
    if (++tape_->entries == kBatch) Launch();
  }
  void Flush() {
    if (tape_ && tape_->entries > 0) Launch();
  }

  // ---- after the read ----
  // The first failing entry's error in file order (value before key).
  Status FirstError() const;
  // kRecord: the tables, entries of one index merged (the later value wins).
  std::vector<types::Table> TakeTables();

  // kRows: the entries of table `wire`, in file order.
  size_t tables() const { return tableStart_.size(); }
  // The first index outside [0, m) in the first n tables, in the order the
  // record's merged tables list them: (wire, index).
  std::optional<std::pair<size_t, int64_t>> FirstOutside(size_t n, int64_t m, int threads) const;
  // Drops all but the last entry of each index within a table (the record
  // keeps the later value); call after FirstOutside found nothing.
  void MergeRepeats(size_t n, int threads);
  // The rows of the first n tables over m constraints; entries outside [0, m)
  // are left out.
  types::SparseRows BuildRows(size_t n, size_t m, int threads) const;

 private:
  struct Outcome {
    size_t firstBad = kNone;
    std::optional<Error> error;
    std::vector<types::PolEntry> record;
    std::vector<int64_t> rows;
    std::vector<ff::Element> coefs;
  };
  static constexpr size_t kNone = ~size_t{0};
  static constexpr int64_t kMerged = -1;  // a row dropped by MergeRepeats

  void NewTape();
  void Launch();
  void Convert(const Tape& tape, Outcome& o) const;
  size_t TableSize(size_t t) const;
  size_t TableBegin(size_t t) const { return tableStart_[t]; }
  int64_t Row(size_t seq) const { return outcomes_[seq / kBatch].rows[seq % kBatch]; }

  ReadTasks* tasks_ = nullptr;
  std::string key_;
  size_t entries_ = 0;
  std::unique_ptr<Tape> tape_;
  std::deque<Outcome> outcomes_;
  std::vector<size_t> tableStart_;  // first entry of each table
};

}  // namespace g16::parsers::detail
