// Conversion tasks of the file readers and the results they leave.
#include "parsers/fields.hpp"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <thread>
#include <utility>

namespace g16::parsers::detail {

void ReadTasks::Throttle() const {
  if (!parallel) return;
  while (inFlight.load(std::memory_order_acquire) > maxInFlight) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void ReadTasks::Drain() const {
#pragma omp taskwait
}

ReadTasks::ReadTasks() = default;
ReadTasks::~ReadTasks() = default;

std::unique_ptr<Tape> ReadTasks::TakeTape() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return nullptr;
  std::unique_ptr<Tape> t = std::move(free_.back());
  free_.pop_back();
  return t;
}

void ReadTasks::GiveBack(Tape* t) noexcept {
  std::unique_ptr<Tape> owned(t);
  owned->Clear();
  try {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(owned));
  } catch (...) {
    // Not kept (then freed): only a cost, never an error.
  }
}

namespace {

std::string_view TakeString(const Tape& t, size_t op, size_t& at) {
  const size_t n = static_cast<size_t>(t.ops[op] & ~Tape::kKindMask);
  std::string_view s(t.bytes.data() + at, n);
  at += n;
  return s;
}

int Threads(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

}  // namespace

// ---- Points -------------------------------------------------------------------

template <class Point>
void PointField<Point>::Reset() {
  if (launched_ > 0) tasks_->Drain();
  entries_ = launched_ = 0;
  tape_.reset();
  outcomes_.clear();
  batchBegin_.clear();
}

template <class Point>
void PointField<Point>::NewTape() {
  tape_ = tasks_->TakeTape();
  if (!tape_) tape_ = std::make_unique<Tape>();
  // A tape grows by doubling to what a batch needs (two or four coordinates of
  // up to 78 digits an entry) and keeps it when recycled; reserving a whole
  // batch up front would touch megabytes for a proof's three points.
  tape_->Reserve(4096, 64);
}

// Only grows within the reserved capacity while tasks write into earlier
// slots; past it, the tasks are waited for before the vector moves.
template <class Point>
Point* PointField<Point>::Slots(size_t begin, size_t n) {
  if (begin + n > points_.capacity()) {
    tasks_->Drain();
    points_.Grow(std::max(begin + n, 2 * points_.capacity()), begin);
  }
  return points_.data() + begin;
}

template <class Point>
void PointField<Point>::Launch() {
  tasks_->Throttle();
  Tape* tape = tape_.release();
  const size_t begin = launched_, n = tape->entries;
  launched_ += n;
  Point* out = Slots(begin, n);
  Outcome* o = &outcomes_.emplace_back();
  batchBegin_.push_back(begin);
  // Only a field's last batch can be short; short and first means small.
  const bool perPoint = begin == 0 && n < kSmall;
  ReadTasks* tasks = tasks_;
  tasks->inFlight.fetch_add(1, std::memory_order_relaxed);
#pragma omp task firstprivate(tape, out, o, perPoint, tasks) if (tasks->parallel)
  {
    tasks->errors.Guard([&] { Convert(*tape, out, *o, perPoint); });
    tasks->GiveBack(tape);
    tasks->inFlight.fetch_sub(1, std::memory_order_release);
  }
}

// Entry by entry until the first failure: text shape, number syntax and the
// group decoder (range, curve; the G2 subgroup per point only for small
// fields), then the combinations over what was decoded.
template <class Point>
void PointField<Point>::Convert(const Tape& tape, Point* out, Outcome& o, bool perPoint) const {
  using Decoder = std::conditional_t<kG2, G2TextDecoder, G1TextDecoder>;
  Decoder d;
  size_t at = 0, k = 0;
  for (size_t op = 0; op < tape.opCount; ++op) {
    const uint64_t kind = tape.ops[op] & Tape::kKindMask;
    if (kind == Tape::kString) {
      d.Add(TakeString(tape, op, at));
      continue;
    }
    if (kind == Tape::kPair) {
      if constexpr (kG2) d.BeginPair();
      continue;
    }
    bool empty = false;
    if constexpr (!kG2) empty = d.count() == 0;
    Result<Point> r = empty && emptyIsIdentity ? Result<Point>(Point::Identity()) : d.Finish(false);
    std::optional<Error> e;
    if (!r.ok()) {
      e = r.error();
    } else if (kG2 && !perPoint ? !r->IsOnCurve() : !IsValid(*r)) {
      e = PointError(*r);
    }
    if (e) {
      o.firstBad = k;
      o.error = std::move(e);
      break;
    }
    std::construct_at(out + k++, *r);
    d = Decoder{};
  }
  if constexpr (kG2) {
    if (!perPoint) {
      o.summed = true;
      if (Status s = AddCombinations({out, k}, o.sums)) o.fatal = *s;
    }
  }
}

// In order, a block at a time on all cores: the first block holding a bad
// point ends the scan, so a bad point early in a large list is found fast.
template <class Point>
size_t PointField<Point>::FirstOutsideSubgroup(size_t limit) const {
  constexpr size_t kBlock = 4096;
  for (size_t start = 0; start < limit; start += kBlock) {
    const size_t end = std::min(limit, start + kBlock);
    size_t first = kNone;
#pragma omp parallel for schedule(dynamic, 16) reduction(min : first)
    for (size_t i = start; i < end; ++i) {
      if (i < first && !points_.data()[i].IsInSubgroup()) first = i;
    }
    if (first != kNone) return first;
  }
  return kNone;
}

template <class Point>
Status PointField<Point>::Finish(std::vector<Point>& out) {
  if (Status s = Check()) return s;
  out.assign(points_.data(), points_.data() + entries_);
  // Field by field, so the record and the stores are never both whole.
  points_ = PointStore<Point>();
  return std::nullopt;
}

template <class Point>
Status PointField<Point>::Finish(PointStore<Point>& out, size_t& count) {
  if (Status s = Check()) return s;
  out = std::move(points_);
  count = entries_;
  return std::nullopt;
}

template <class Point>
Status PointField<Point>::Check() {
  size_t bad = kNone, failBatch = outcomes_.size();
  for (size_t b = 0; b < outcomes_.size(); ++b) {
    if (outcomes_[b].fatal) return *outcomes_[b].fatal;
    if (outcomes_[b].firstBad != kNone) {
      bad = batchBegin_[b] + outcomes_[b].firstBad;
      failBatch = b;
      break;
    }
  }
  if constexpr (kG2) {
    // The combinations cover exactly the entries before the first failure.
    CombinationSums sums{};
    bool summed = false;
    for (size_t b = 0; b < outcomes_.size() && b <= failBatch; ++b) {
      if (!outcomes_[b].summed) continue;
      summed = true;
      for (size_t j = 0; j < kCombinations; ++j) sums[j].Add(sums[j], outcomes_[b].sums[j]);
    }
    if (summed && !AllInSubgroup(sums)) {
      const size_t i = FirstOutsideSubgroup(bad == kNone ? entries_ : bad);
      if (i != kNone) return PointError(points_.data()[i]);
    }
  }
  if (bad != kNone) return *outcomes_[failBatch].error;
  return std::nullopt;
}

template <class Point>
Status PointField<Point>::FinishOne(Point& out) {
  if (entries_ == 0) {
    if constexpr (kG2) {
      return G2TextDecoder{}.Finish(false).error();
    } else {
      return G1TextDecoder{}.Finish(false).error();
    }
  }
  std::vector<Point> v;
  if (Status s = Finish(v)) return s;
  out = v.front();
  return std::nullopt;
}

template class PointField<types::G1>;
template class PointField<types::G2>;

// ---- Tables -------------------------------------------------------------------

namespace {

// Two keys naming one index ("7", "07") leave one entry: the later value.
void MergeTable(types::Table& t) {
  if (t.size() < 2) return;
  if (t.size() <= 16) {
    for (size_t i = 0; i < t.size(); ++i) {
      for (size_t j = i + 1; j < t.size();) {
        if (t[j].index == t[i].index) {
          t[i].value = std::move(t[j].value);
          t.erase(t.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
          ++j;
        }
      }
    }
    return;
  }
  std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  size_t out = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i + 1 < t.size() && t[i + 1].index == t[i].index) continue;  // a later one follows
    if (out != i) t[out] = std::move(t[i]);
    ++out;
  }
  t.resize(out);
}

}  // namespace

void TableListField::Reset() {
  if (!outcomes_.empty()) tasks_->Drain();
  entries_ = 0;
  tape_.reset();
  outcomes_.clear();
  tableStart_.clear();
}

void TableListField::NewTape() {
  tape_ = tasks_->TakeTape();
  if (!tape_) tape_ = std::make_unique<Tape>();
  tape_->Reserve(kBatch * 96, kBatch * 2);
}

void TableListField::Launch() {
  tasks_->Throttle();
  Tape* tape = tape_.release();
  Outcome* o = &outcomes_.emplace_back();
  ReadTasks* tasks = tasks_;
  tasks->inFlight.fetch_add(1, std::memory_order_relaxed);
#pragma omp task firstprivate(tape, o, tasks) if (tasks->parallel)
  {
    tasks->errors.Guard([&] { Convert(*tape, *o); });
    tasks->GiveBack(tape);
    tasks->inFlight.fetch_sub(1, std::memory_order_release);
  }
}

// The value's error before the key's; entries in file order.
void TableListField::Convert(const Tape& tape, Outcome& o) const {
  const size_t n = tape.entries;
  if (keep == Keep::kRecord) o.record.resize(n);
  if (keep == Keep::kRows) {
    o.rows.resize(n);
    o.coefs.resize(n);
  }
  size_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    const std::string_view key = TakeString(tape, 2 * k, at);
    const std::string_view value = TakeString(tape, 2 * k + 1, at);
    bool ok = false;
    switch (keep) {
      case Keep::kRecord: ok = ParseScalarText(value, o.record[k].value); break;
      case Keep::kRows: ok = ParseScalarElement(value, o.coefs[k]); break;
    }
    if (!ok) {
      o.firstBad = k;
      o.error = ScalarTextError(value);
      return;
    }
    int64_t index;
    if (!ParseInt64(key, index)) {
      o.firstBad = k;
      o.error = TableIndexError(key);
      return;
    }
    if (keep == Keep::kRecord) o.record[k].index = index;
    if (keep == Keep::kRows) o.rows[k] = index;
  }
}

Status TableListField::FirstError() const {
  for (const Outcome& o : outcomes_) {
    if (o.firstBad != kNone) return o.error;
  }
  return std::nullopt;
}

size_t TableListField::TableSize(size_t t) const {
  const size_t end = t + 1 < tableStart_.size() ? tableStart_[t + 1] : entries_;
  return end - tableStart_[t];
}

std::vector<types::Table> TableListField::TakeTables() {
  std::vector<types::Table> out(tableStart_.size());
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 256) if (entries_ >= (size_t{1} << 16))
  for (size_t t = 0; t < out.size(); ++t) {
    errors.Guard([&] {
      types::Table& table = out[t];
      const size_t begin = TableBegin(t), n = TableSize(t);
      table.reserve(n);
      for (size_t s = begin; s < begin + n; ++s) table.push_back(std::move(outcomes_[s / kBatch].record[s % kBatch]));
      MergeTable(table);
    });
  }
  errors.Rethrow();
  outcomes_.clear();
  return out;
}

// The record's merged table lists a table of up to 16 entries in file order
// and a longer one by index: its first outside index is then the smallest.
std::optional<std::pair<size_t, int64_t>> TableListField::FirstOutside(size_t n, int64_t m, int threads) const {
  n = std::min(n, tableStart_.size());
  auto outside = [m](int64_t row) { return row < 0 || row >= m; };
  size_t wire = kNone;
#pragma omp parallel for schedule(dynamic, 1024) reduction(min : wire) num_threads(Threads(threads)) if (n >= 4096)
  for (size_t t = 0; t < n; ++t) {
    if (t >= wire) continue;
    const size_t begin = TableBegin(t), size = TableSize(t);
    for (size_t s = begin; s < begin + size; ++s) {
      if (outside(Row(s))) {
        wire = t;
        break;
      }
    }
  }
  if (wire == kNone) return std::nullopt;
  const size_t begin = TableBegin(wire), size = TableSize(wire);
  std::optional<int64_t> found;
  for (size_t s = begin; s < begin + size; ++s) {
    const int64_t row = Row(s);
    if (!outside(row)) continue;
    if (size <= 16) return std::pair{wire, row};
    if (!found || row < *found) found = row;
  }
  return std::pair{wire, *found};
}

void TableListField::MergeRepeats(size_t n, int threads) {
  n = std::min(n, tableStart_.size());
  auto row = [this](size_t s) -> int64_t& { return outcomes_[s / kBatch].rows[s % kBatch]; };
  RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1024) num_threads(Threads(threads)) if (n >= 4096)
  for (size_t t = 0; t < n; ++t) {
    const size_t begin = TableBegin(t), size = TableSize(t);
    if (size < 2) continue;
    if (size <= 16) {
      for (size_t i = begin; i < begin + size; ++i) {
        for (size_t j = i + 1; j < begin + size; ++j) {
          if (row(j) == row(i)) {
            row(i) = kMerged;
            break;
          }
        }
      }
      continue;
    }
    errors.Guard([&] {
      std::vector<std::pair<int64_t, size_t>> order(size);
      for (size_t i = 0; i < size; ++i) order[i] = {row(begin + i), begin + i};
      std::sort(order.begin(), order.end());
      for (size_t i = 0; i + 1 < size; ++i) {
        if (order[i + 1].first == order[i].first) row(order[i].second) = kMerged;
      }
    });
  }
  errors.Rethrow();
}

types::SparseRows TableListField::BuildRows(size_t n, size_t m, int threads) const {
  n = std::min(n, tableStart_.size());
  return types::BuildRows(
      n, m,
      [this, m](size_t t, auto&& emit) {
        const size_t begin = TableBegin(t), size = TableSize(t);
        for (size_t s = begin; s < begin + size; ++s) {
          const int64_t r = Row(s);
          // kMerged is negative; A's and B's indices were refused outside the
          // domain before, C's are dropped there (no constraint has them).
          if (r < 0 || static_cast<uint64_t>(r) >= m) continue;
          emit(static_cast<uint64_t>(r), static_cast<uint32_t>(t),
               [&] { return outcomes_[s / kBatch].coefs[s % kBatch]; });
        }
      },
      Threads(threads));
}

}  // namespace g16::parsers::detail
