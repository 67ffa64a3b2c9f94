// The key, witness, proof and public-signal files.
//
// One SAX pass over the bytes: every string is converted the moment the JSON
// reader hands it over, so a key's texts are never held in memory, and each
// field keeps only its decoded points and its first error. The expensive
// curve and subgroup tests run on the other cores while the reading goes on;
// per field the lowest failing index wins, so the error reported never
// depends on the schedule.
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "parsers/parsers.hpp"
#include "parsers/text.hpp"

namespace g16::parsers {
namespace {

// The input bytes as a reader stream. Same as rapidjson::MemoryStream, but
// declared copyable (StreamTraits below): the reader then keeps the position
// in a local copy while it scans a token, which lets the per-byte loops run
// from registers. Seen from the handler, Tell() is therefore the start of
// the token being reported.
struct InputStream {
  using Ch = char;
  InputStream(const char* p, size_t n) : src_(p), begin_(p), end_(p + n) {}
  Ch Peek() const { return src_ == end_ ? '\0' : *src_; }
  Ch Take() { return src_ == end_ ? '\0' : *src_++; }
  size_t Tell() const { return static_cast<size_t>(src_ - begin_); }
  size_t Remaining() const { return static_cast<size_t>(end_ - src_); }
  // Writing is never asked for without the in-situ flag.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  const Ch* src_;
  const Ch* begin_;
  const Ch* end_;
};

}  // namespace
}  // namespace g16::parsers

template <>
struct rapidjson::StreamTraits<g16::parsers::InputStream> {
  enum { copyOptimization = 1 };
};

namespace g16::parsers {
namespace {

using detail::G1TextDecoder;
using detail::G2TextDecoder;

// ---- Fields being filled --------------------------------------------------

// Points per check task, so that tasks take similar time: the G2 subgroup
// test costs about a thousand times the G1 curve test.
template <class Point>
constexpr size_t kCheckChunk = 1024;
template <>
constexpr size_t kCheckChunk<types::G2> = 32;

// A list of points, or one point (then at most one entry). Entries after the
// first failing one are neither decoded nor kept.
//
// While the reader goes on, finished chunks of points are checked on the
// other cores (CheckChunks); a check records the lowest failing entry, so the
// result does not depend on which chunk finished first.
template <class Point>
struct PointField {
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  std::vector<Point> points;
  std::optional<Error> error;  // belongs to entry points.size()
  bool emptyIsIdentity = false;
  size_t sent = 0;  // entries handed to checks so far

  void Reset() {
    std::lock_guard lock(mu_);
    ++epoch_;  // checks still running on the old entries no longer count
    firstBad_ = kNone;
    sent = 0;
    points.clear();
    error.reset();
  }
  bool Done() const { return error.has_value(); }
  void Accept(Result<Point>&& r) {
    if (error) return;
    if (r.ok()) {
      points.push_back(std::move(r).value());
    } else {
      error = r.error();
    }
  }
  size_t FirstBad() {
    std::lock_guard lock(mu_);
    return firstBad_;
  }

  // Hands every full chunk (all remaining entries when flush) to a task.
  void CheckChunks(bool flush) {
    constexpr size_t kChunk = kCheckChunk<Point>;
    while (points.size() - sent >= kChunk || (flush && sent < points.size())) {
      const size_t begin = sent, n = std::min(kChunk, points.size() - sent);
      sent += n;
      // A copy: the vector may still grow (and move) while the task runs.
      auto* chunk = new std::vector<Point>(points.begin() + static_cast<std::ptrdiff_t>(begin),
                                           points.begin() + static_cast<std::ptrdiff_t>(begin + n));
      const uint64_t epoch = epoch_;
#pragma omp task firstprivate(chunk, begin, epoch)
      {
        for (size_t i = 0; i < chunk->size(); ++i) {
          if (!detail::IsValid((*chunk)[i])) {
            NoteBad(epoch, begin + i);
            break;
          }
        }
        delete chunk;
      }
    }
  }

 private:
  void NoteBad(uint64_t epoch, size_t i) {
    std::lock_guard lock(mu_);
    if (epoch == epoch_ && i < firstBad_) firstBad_ = i;
  }

  std::mutex mu_;
  uint64_t epoch_ = 0;
  size_t firstBad_ = kNone;
};

struct TableListField {
  std::vector<types::Table> tables;
  std::optional<Error> error;
  std::string key;  // key of the table entry being read

  void Reset() {
    tables.clear();
    error.reset();
  }
  void BeginTable() { tables.emplace_back(); }
  // The value's error before the key's; entries in file order.
  void Entry(std::string_view value) {
    if (error) return;
    types::PolEntry e;
    if (!detail::ParseScalarText(value, e.value)) {
      error = detail::ScalarTextError(value);
      return;
    }
    if (!detail::ParseInt64(key, e.index)) {
      error = detail::TableIndexError(key);
      return;
    }
    tables.back().push_back(std::move(e));
  }
  // Two keys naming one index ("7", "07") leave one entry: the later value.
  void EndTable() {
    auto& t = tables.back();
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
};

struct ScalarListField {
  std::vector<mpz_class> values;
  std::optional<Error> error;

  void Reset() {
    values.clear();
    error.reset();
  }
  void Add(std::string_view s) {
    if (error) return;
    mpz_class v;
    if (!detail::ParseScalarText(s, v)) {
      error = detail::ScalarTextError(s);
      return;
    }
    values.push_back(std::move(v));
  }
};

// ---- What the reader expects next -------------------------------------------

enum class Kind {
  kIgnore,      // unknown key: value skipped
  kObject,      // a record: keys looked up in a schema
  kG1List,      // field: array of G1 texts
  kG2List,      // field: array of G2 texts
  kG1Point,     // field or list entry: one G1 text
  kG2Point,     // field or list entry: one G2 text
  kG2Pair,      // inside a G2 text: one pair
  kPointString, // inside a point text: one string
  kInt,         // field: integer number
  kText,        // field: string
  kTableList,   // field: array of tables
  kTable,       // list entry: one table
  kTableValue,  // inside a table: scalar text
  kScalarList,  // array of scalar texts
  kScalar,      // list entry: scalar text
};

struct Schema;

// Where a value goes; which pointer is used depends on the kind.
struct Slot {
  Kind kind = Kind::kIgnore;
  PointField<types::G1>* g1 = nullptr;
  PointField<types::G2>* g2 = nullptr;
  TableListField* tables = nullptr;
  ScalarListField* scalars = nullptr;
  int64_t* integer = nullptr;
  std::string* text = nullptr;
  const Schema* schema = nullptr;
  // Expected entry count (a field read earlier, plus extra) to size a list.
  const int64_t* hint = nullptr;
  int64_t hintExtra = 0;
};

struct Schema {
  std::vector<std::pair<std::string_view, Slot>> fields;
};

// Names are ASCII; the file's key may spell them in any case, including the
// two non-ASCII letters that fold to ASCII ones: KELVIN SIGN (U+212A) to 'k'
// and LATIN SMALL LETTER LONG S (U+017F) to 's'.
bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char c : name) {
    char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (i >= key.size()) return false;
    unsigned char k = static_cast<unsigned char>(key[i]);
    if (k < 0x80) {
      char lk = static_cast<char>(k >= 'A' && k <= 'Z' ? k + 32 : k);
      if (lk != lc) return false;
      ++i;
    } else if (lc == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lc == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Slot Lookup(const Schema& s, std::string_view key) {
  for (const auto& [name, slot] : s.fields) {
    if (name == key) return slot;
  }
  for (const auto& [name, slot] : s.fields) {
    if (FoldEqual(key, name)) return slot;
  }
  return Slot{};
}

// An open array or object the reader is inside of.
struct Frame {
  Kind kind;   // what this container is
  Slot slot;   // where its contents go
  bool discard = false;  // its field already failed: read, but do not convert
};

// Iterative parsing keeps deep nesting off the call stack; numbers arrive as
// text so integer fields get exact int64 handling.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Arrays and objects open at once; far above the four levels of real files.
constexpr size_t kMaxDepth = 64;

const char* Describe(rapidjson::ParseErrorCode c) {
  using namespace rapidjson;
  switch (c) {
    case kParseErrorDocumentEmpty: return "the input holds no JSON value";
    case kParseErrorDocumentRootNotSingular: return "more than one JSON value at the top level";
    case kParseErrorValueInvalid: return "invalid value";
    case kParseErrorObjectMissName: return "object member without a name";
    case kParseErrorObjectMissColon: return "missing ':' after an object key";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "missing ',' or '}' in an object";
    case kParseErrorArrayMissCommaOrSquareBracket: return "missing ',' or ']' in an array";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "bad hex digit in a \\u escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "invalid surrogate pair in a \\u escape";
    case kParseErrorStringEscapeInvalid: return "invalid escape in a string";
    case kParseErrorStringMissQuotationMark: return "unterminated string";
    case kParseErrorStringInvalidEncoding: return "invalid encoding in a string";
    case kParseErrorNumberTooBig: return "number too large to read";
    case kParseErrorNumberMissFraction: return "number without digits after '.'";
    case kParseErrorNumberMissExponent: return "number without digits in its exponent";
    default: return "syntax error";
  }
}

class Handler {
 public:
  Handler(Slot root, const InputStream& in) : root_(root), in_(in) {}

  const std::optional<Error>& typeError() const { return typeError_; }

  // ---- reader events ----
  bool Null() {
    Advance();
    if (Stop()) return true;
    switch (Expected()) {
      case Kind::kG1Point: {
        // A null field stays empty; a null list entry is an empty point text.
        if (Top().kind != Kind::kG1List) return true;
        PointField<types::G1>* f = Top().slot.g1;
        if (!f->Done()) f->Accept(f->emptyIsIdentity ? types::G1::Identity() : G1TextDecoder{}.Finish(false));
        f->CheckChunks(false);
        return true;
      }
      case Kind::kG2Point: {
        if (Top().kind != Kind::kG2List) return true;
        PointField<types::G2>* f = Top().slot.g2;
        if (!f->Done()) f->Accept(G2TextDecoder{}.Finish(false));
        f->CheckChunks(false);
        return true;
      }
      case Kind::kG2Pair:
        g2_.BeginPair();
        return true;
      case Kind::kPointString:
        return PointString("");
      case Kind::kTable:
        if (!Top().slot.tables->error) {
          Top().slot.tables->BeginTable();
          Top().slot.tables->EndTable();
        }
        return true;
      case Kind::kTableValue:
        if (!Top().discard) Top().slot.tables->Entry("");
        return true;
      case Kind::kScalar:
        Top().slot.scalars->Add("");
        return true;
      default:
        // Null fields were reset at their key (or were empty to begin with).
        return true;
    }
  }
  bool Bool(bool) {
    Advance();
    return Stop() || Expected() == Kind::kIgnore || TypeError("a boolean");
  }
  // With numbers read as text only RawNumber is called; these satisfy the
  // reader's handler interface.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!Advance()) return false;
    if (Stop()) return true;
    Kind k = Expected();
    if (k == Kind::kIgnore) return true;
    std::string_view text(s, n);
    int64_t v;
    if (k == Kind::kInt && text.find_first_of(".eE") == std::string_view::npos &&
        detail::ParseInt64(text, v)) {
      *pending_.integer = v;
      return true;
    }
    return TypeError("the number " + std::string(text.substr(0, 40)));
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!Advance()) return false;
    if (Stop()) return true;
    std::string_view text(s, n);
    switch (Expected()) {
      case Kind::kIgnore: return true;
      case Kind::kPointString: return PointString(text);
      case Kind::kTableValue:
        if (!Top().discard) Top().slot.tables->Entry(text);
        return true;
      case Kind::kScalar: Top().slot.scalars->Add(text); return true;
      case Kind::kText: pending_.text->assign(text); return true;
      default: return TypeError("a string");
    }
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!Advance()) return false;
    if (Stop()) return true;
    std::string_view key(s, n);
    Frame& f = Top();
    if (f.kind == Kind::kTable) {
      if (!f.discard) f.slot.tables->key.assign(key);
      return true;
    }
    pending_ = Lookup(*f.slot.schema, key);
    // A repeated key starts its field afresh: the last occurrence counts.
    switch (pending_.kind) {
      case Kind::kG1List: case Kind::kG1Point: pending_.g1->Reset(); break;
      case Kind::kG2List: case Kind::kG2Point: pending_.g2->Reset(); break;
      case Kind::kTableList: pending_.tables->Reset(); break;
      case Kind::kScalarList: pending_.scalars->Reset(); break;
      case Kind::kInt: *pending_.integer = 0; break;
      case Kind::kText: pending_.text->clear(); break;
      default: break;
    }
    return true;
  }

  bool StartObject() {
    if (!Advance() || !Deeper()) return false;
    if (Skipping(true)) return true;
    switch (Expected()) {
      case Kind::kIgnore: ++skip_; return true;
      case Kind::kObject: Push(Kind::kObject, Slot{.kind = Kind::kObject, .schema = ExpectedSlot().schema}); return true;
      case Kind::kTable: {
        Slot s = Top().slot;
        bool discard = s.tables->error.has_value();
        if (!discard) s.tables->BeginTable();
        Push(Kind::kTable, s, discard);
        return true;
      }
      default: return TypeError("an object");
    }
  }

  bool EndObject(rapidjson::SizeType) {
    Advance();
    --depth_;
    if (Skipping(false)) return true;
    Frame f = Pop();
    if (f.kind == Kind::kTable && !f.discard) f.slot.tables->EndTable();
    return true;
  }

  bool StartArray() {
    if (!Advance() || !Deeper()) return false;
    if (Skipping(true)) return true;
    Kind k = Expected();
    switch (k) {
      case Kind::kIgnore: ++skip_; return true;
      case Kind::kG1List: case Kind::kG2List: case Kind::kTableList: case Kind::kScalarList:
        Reserve(ExpectedSlot());
        Push(k, ExpectedSlot());
        return true;
      case Kind::kG1Point: {
        Slot s = ExpectedSlot();
        g1_ = G1TextDecoder{};
        Push(Kind::kG1Point, s, s.g1->Done());
        return true;
      }
      case Kind::kG2Point: {
        Slot s = ExpectedSlot();
        g2_ = G2TextDecoder{};
        Push(Kind::kG2Point, s, s.g2->Done());
        return true;
      }
      case Kind::kG2Pair:
        g2_.BeginPair();
        Push(Kind::kG2Pair, Top().slot, Top().discard);
        return true;
      default: return TypeError("an array");
    }
  }

  bool EndArray(rapidjson::SizeType) {
    Advance();
    --depth_;
    if (Skipping(false)) return true;
    Frame f = Pop();
    if (f.discard) return true;
    if (f.kind == Kind::kG1Point) {
      if (g1_.count() == 0 && f.slot.g1->emptyIsIdentity) {
        f.slot.g1->Accept(types::G1::Identity());
      } else {
        f.slot.g1->Accept(g1_.Finish(false));
      }
      f.slot.g1->CheckChunks(false);
    } else if (f.kind == Kind::kG2Point) {
      f.slot.g2->Accept(g2_.Finish(false));
      f.slot.g2->CheckChunks(false);
    }
    return true;
  }

 private:
  bool Stop() const { return skip_ > 0 || typeError_.has_value(); }
  // Containers inside a skipped value, or anywhere after a type error, are
  // only counted.
  bool Skipping(bool open) {
    if (skip_ > 0) {
      skip_ = open ? skip_ + 1 : skip_ - 1;
      return true;
    }
    return typeError_.has_value();
  }

  Frame& Top() { return stack_.back(); }
  void Push(Kind k, Slot s, bool discard = false) { stack_.push_back(Frame{k, s, discard}); }
  Frame Pop() {
    Frame f = stack_.back();
    stack_.pop_back();
    return f;
  }

  // The kind of the value that comes next, from the container it is in.
  Kind Expected() const {
    if (stack_.empty()) return root_.kind;
    switch (stack_.back().kind) {
      case Kind::kObject: return pending_.kind;
      case Kind::kG1List: return Kind::kG1Point;
      case Kind::kG2List: return Kind::kG2Point;
      case Kind::kG1Point: case Kind::kG2Pair: return Kind::kPointString;
      case Kind::kG2Point: return Kind::kG2Pair;
      case Kind::kTableList: return Kind::kTable;
      case Kind::kTable: return Kind::kTableValue;
      case Kind::kScalarList: return Kind::kScalar;
      default: return Kind::kIgnore;
    }
  }
  // The slot of a value that opens a field of its own (only called when
  // Expected() named such a kind).
  Slot ExpectedSlot() const {
    if (stack_.empty()) return root_;
    if (stack_.back().kind == Kind::kObject) return pending_;
    return stack_.back().slot;  // list entries go where the list goes
  }

  // Sizes a list from a count read earlier (nVars, domainSize), so real keys
  // get exact allocations instead of doubling. The count is capped by what
  // the rest of the input could hold, with entry texts of at least as many
  // bytes as the entry takes in memory: a false count cannot make the
  // reservation outgrow the input.
  void Reserve(const Slot& s) {
    if (!s.hint || *s.hint <= 0) return;
    const size_t remaining = in_.Remaining();
    auto cap = [&](size_t entryBytes) {
      return std::min(static_cast<size_t>(*s.hint) + static_cast<size_t>(s.hintExtra), remaining / entryBytes);
    };
    if (s.kind == Kind::kG1List) s.g1->points.reserve(cap(sizeof(types::G1)));
    if (s.kind == Kind::kG2List) s.g2->points.reserve(cap(sizeof(types::G2)));
    if (s.kind == Kind::kTableList) s.tables->tables.reserve(cap(sizeof(types::Table)));
  }

  bool PointString(std::string_view s) {
    Frame& f = Top();
    if (f.discard) return true;
    if (f.kind == Kind::kG1Point) {
      g1_.Add(s);
    } else {
      g2_.Add(s);
    }
    return true;
  }

  static const char* Wanted(Kind k) {
    switch (k) {
      case Kind::kObject: return "an object";
      case Kind::kG1List: return "a list of G1 point texts";
      case Kind::kG2List: return "a list of G2 point texts";
      case Kind::kG1Point: return "a G1 point text (a list of strings)";
      case Kind::kG2Point: return "a G2 point text (a list of lists of strings)";
      case Kind::kG2Pair: return "a list of strings";
      case Kind::kInt: return "a 64-bit integer";
      case Kind::kTableList: return "a list of tables";
      case Kind::kTable: return "a table (an object of strings)";
      case Kind::kScalarList: return "a list of strings";
      default: return "a string";
    }
  }

  bool TypeError(const std::string& found) {
    typeError_ = Error{"JSON type error at byte " + std::to_string(in_.Tell()) + ": found " + found + " where " +
                       Wanted(Expected()) + " belongs"};
    return true;  // keep reading: a syntax error further on still wins
  }

  // The reader counts token lengths in 32 bits; a string or number of 4 GiB
  // is no text this system reads, and its reported length would be wrong.
  // Each event remembers where its token started, so a token spans at most
  // the gap to the next event, which then stops the read (a lone top-level
  // scalar is a type error for every file kind anyway).
  bool Advance() {
    size_t at = in_.Tell();
    size_t gap = at - lastTell_;
    lastTell_ = at;
    if (gap >= std::numeric_limits<rapidjson::SizeType>::max()) {
      tooLong_ = at;
      return false;
    }
    return true;
  }

  // Real files nest four levels deep (a G2 list); each open level costs the
  // reader stack and this handler a frame, so a file of nothing but "[" would
  // otherwise grow both until memory runs out. Past the bound the read stops
  // at once.
  bool Deeper() {
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = in_.Tell();
    return false;
  }

 public:
  std::optional<size_t> tooLong_;
  std::optional<size_t> tooDeep_;

 private:
  Slot root_;
  const InputStream& in_;
  size_t lastTell_ = 0;
  size_t depth_ = 0;
  std::vector<Frame> stack_;
  Slot pending_;
  size_t skip_ = 0;
  std::optional<Error> typeError_;
  G1TextDecoder g1_;
  G2TextDecoder g2_;
};

// Syntax errors first (the whole input must be one JSON value), then the
// first type error.
Status Read(std::string_view json, Slot root) {
  InputStream in(json.data(), json.size());
  Handler h(root, in);
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kParseFlags>(in, h);
  if (r.IsError()) {
    if (h.tooLong_) {
      return Error{"JSON token of 4 GiB or more before byte " + std::to_string(*h.tooLong_)};
    }
    if (h.tooDeep_) {
      return Error{"JSON syntax error at byte " + std::to_string(*h.tooDeep_) + ": nested deeper than " +
                   std::to_string(kMaxDepth) + " levels"};
    }
    return Error{"JSON syntax error at byte " + std::to_string(r.Offset()) + ": " + Describe(r.Code())};
  }
  // The reader takes a NUL byte for the end of the input.
  if (in.Tell() != json.size()) {
    return Error{"JSON syntax error at byte " + std::to_string(in.Tell()) + ": NUL byte in the input"};
  }
  if (h.typeError()) return *h.typeError();
  return std::nullopt;
}

// ---- Conversion: checks on all cores, results in field order -----------------

// The read on one thread while the team checks the points it hands over;
// flush hands over what is left once the input is read. Small inputs stay on
// the calling thread.
template <class Flush>
Status ReadChecked(std::string_view json, Slot root, Flush flush) {
  Status st;
#pragma omp parallel if (json.size() > (size_t{1} << 16))
#pragma omp single
  {
    st = Read(json, root);
    if (!st) flush();
  }
  return st;
}

template <class Point>
Status Convert(PointField<Point>& f, std::vector<Point>& out) {
  if (size_t bad = f.FirstBad(); bad != PointField<Point>::kNone) return detail::PointError(f.points[bad]);
  if (f.error) return *f.error;
  out = std::move(f.points);
  return std::nullopt;
}

// A single point: missing or null reads as the empty text.
Status ConvertOne(PointField<types::G1>& f, types::G1& out) {
  if (f.points.empty() && !f.error) f.error = G1TextDecoder{}.Finish(false).error();
  std::vector<types::G1> v;
  if (auto e = Convert(f, v)) return e;
  out = v.front();
  return std::nullopt;
}
Status ConvertOne(PointField<types::G2>& f, types::G2& out) {
  if (f.points.empty() && !f.error) f.error = G2TextDecoder{}.Finish(false).error();
  std::vector<types::G2> v;
  if (auto e = Convert(f, v)) return e;
  out = v.front();
  return std::nullopt;
}

Status Convert(TableListField& f, std::vector<types::Table>& out) {
  if (f.error) return *f.error;
  out = std::move(f.tables);
  return std::nullopt;
}

Slot G1Slot(Kind k, PointField<types::G1>& f) { return Slot{.kind = k, .g1 = &f}; }
Slot G2Slot(Kind k, PointField<types::G2>& f) { return Slot{.kind = k, .g2 = &f}; }
Slot TablesSlot(TableListField& f) { return Slot{.kind = Kind::kTableList, .tables = &f}; }
Slot IntSlot(int64_t& v) { return Slot{.kind = Kind::kInt, .integer = &v}; }
Slot Hinted(Slot s, const int64_t& count, int64_t extra = 0) {
  s.hint = &count;
  s.hintExtra = extra;
  return s;
}

Result<std::vector<mpz_class>> ParseScalars(std::string_view json) {
  ScalarListField f;
  if (auto e = Read(json, Slot{.kind = Kind::kScalarList, .scalars = &f})) return *e;
  if (f.error) return *f.error;
  return std::move(f.values);
}

}  // namespace

Result<types::Pk> ParsePk(std::string_view pkJson) {
  PointField<types::G1> a, b1, c, alpha1, delta1, beta1, hExps;
  PointField<types::G2> b2, beta2, delta2;
  TableListField polsA, polsB, polsC;
  types::Pk pk;
  // Real keys leave the C entries of the public inputs null: they are never used.
  c.emptyIsIdentity = true;
  const Schema schema{{
      {"A", Hinted(G1Slot(Kind::kG1List, a), pk.NVars)},
      {"B2", Hinted(G2Slot(Kind::kG2List, b2), pk.NVars)},
      {"B1", Hinted(G1Slot(Kind::kG1List, b1), pk.NVars)},
      {"C", Hinted(G1Slot(Kind::kG1List, c), pk.NVars)},
      {"nVars", IntSlot(pk.NVars)},
      {"nPublic", IntSlot(pk.NPublic)},
      {"vk_alfa_1", G1Slot(Kind::kG1Point, alpha1)},
      {"vk_delta_1", G1Slot(Kind::kG1Point, delta1)},
      {"vk_beta_1", G1Slot(Kind::kG1Point, beta1)},
      {"vk_beta_2", G2Slot(Kind::kG2Point, beta2)},
      {"vk_delta_2", G2Slot(Kind::kG2Point, delta2)},
      // Real keys hold domainSize + 1 of them.
      {"hExps", Hinted(G1Slot(Kind::kG1List, hExps), pk.DomainSize, 1)},
      {"domainSize", IntSlot(pk.DomainSize)},
      {"polsA", Hinted(TablesSlot(polsA), pk.NVars)},
      {"polsB", Hinted(TablesSlot(polsB), pk.NVars)},
      {"polsC", Hinted(TablesSlot(polsC), pk.NVars)},
  }};
  auto flush = [&] {
    for (auto* f : {&a, &b1, &c, &alpha1, &delta1, &beta1, &hExps}) f->CheckChunks(true);
    for (auto* f : {&b2, &beta2, &delta2}) f->CheckChunks(true);
  };
  if (auto e = ReadChecked(pkJson, Slot{.kind = Kind::kObject, .schema = &schema}, flush)) return *e;
  Status s;
  if ((s = Convert(a, pk.A)) || (s = Convert(b2, pk.B2)) || (s = Convert(b1, pk.B1)) ||
      (s = Convert(c, pk.C)) || (s = ConvertOne(alpha1, pk.VkAlpha1)) ||
      (s = ConvertOne(delta1, pk.VkDelta1)) || (s = ConvertOne(beta1, pk.VkBeta1)) ||
      (s = ConvertOne(beta2, pk.VkBeta2)) || (s = ConvertOne(delta2, pk.VkDelta2)) ||
      (s = Convert(hExps, pk.HExps)) || (s = Convert(polsA, pk.PolsA)) ||
      (s = Convert(polsB, pk.PolsB)) || (s = Convert(polsC, pk.PolsC))) {
    return *s;
  }
  return pk;
}

Result<types::Vk> ParseVk(std::string_view vkJson) {
  PointField<types::G1> alpha, ic;
  PointField<types::G2> beta, gamma, delta;
  const Schema schema{{
      {"vk_alfa_1", G1Slot(Kind::kG1Point, alpha)},
      {"vk_beta_2", G2Slot(Kind::kG2Point, beta)},
      {"vk_gamma_2", G2Slot(Kind::kG2Point, gamma)},
      {"vk_delta_2", G2Slot(Kind::kG2Point, delta)},
      {"IC", G1Slot(Kind::kG1List, ic)},
  }};
  auto flush = [&] {
    for (auto* f : {&alpha, &ic}) f->CheckChunks(true);
    for (auto* f : {&beta, &gamma, &delta}) f->CheckChunks(true);
  };
  if (auto e = ReadChecked(vkJson, Slot{.kind = Kind::kObject, .schema = &schema}, flush)) return *e;
  types::Vk vk;
  Status s;
  if ((s = ConvertOne(alpha, vk.Alpha)) || (s = ConvertOne(beta, vk.Beta)) ||
      (s = ConvertOne(gamma, vk.Gamma)) || (s = ConvertOne(delta, vk.Delta)) || (s = Convert(ic, vk.IC))) {
    return *s;
  }
  return vk;
}

Result<types::Witness> ParseWitness(std::string_view wJson) { return ParseScalars(wJson); }

Result<std::vector<mpz_class>> ParsePublic(std::string_view publicJson) { return ParseScalars(publicJson); }

Result<types::Proof> ParseProof(std::string_view proofJson) {
  PointField<types::G1> a, c;
  PointField<types::G2> b;
  std::string protocol;
  const Schema schema{{
      {"pi_a", G1Slot(Kind::kG1Point, a)},
      {"pi_b", G2Slot(Kind::kG2Point, b)},
      {"pi_c", G1Slot(Kind::kG1Point, c)},
      {"protocol", Slot{.kind = Kind::kText, .text = &protocol}},
  }};
  auto flush = [&] {
    a.CheckChunks(true);
    b.CheckChunks(true);
    c.CheckChunks(true);
  };
  if (auto e = ReadChecked(proofJson, Slot{.kind = Kind::kObject, .schema = &schema}, flush)) return *e;
  if (!protocol.empty() && protocol != "groth") {
    return Error{"unsupported proof protocol \"" + protocol + "\""};
  }
  types::Proof p;
  Status s;
  if ((s = ConvertOne(a, p.A)) || (s = ConvertOne(b, p.B)) || (s = ConvertOne(c, p.C))) return *s;
  return p;
}

}  // namespace g16::parsers
