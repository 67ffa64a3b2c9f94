// The key, witness, proof and public-signal files.
//
// One SAX pass over the bytes on one thread, which only collects the texts
// of points and table entries into batches; the other cores convert and
// test each batch while the reading goes on (parsers/fields.hpp). Per field
// the lowest failing entry wins, so the error reported never depends on the
// schedule. Key files can be read straight from disk (mapped, passed pages
// handed back) into the compact proving key, so a load never holds the file
// and a second form of the key at once.
#if defined(__SSE4_2__)
#define RAPIDJSON_SSE42
#elif defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "parsers/fields.hpp"
#include "parsers/mapped.hpp"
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
using detail::PointField;
using detail::ReadTasks;
using detail::TableListField;

// ---- Fields being filled --------------------------------------------------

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

// What an unknown key's value goes to: nothing.
const Slot kIgnored{};

const Slot* Lookup(const Schema& s, std::string_view key) {
  for (const auto& [name, slot] : s.fields) {
    if (name == key) return &slot;
  }
  for (const auto& [name, slot] : s.fields) {
    if (FoldEqual(key, name)) return &slot;
  }
  return &kIgnored;
}

// An open array or object the reader is inside of.
struct Frame {
  Kind kind;         // what this container is
  const Slot* slot;  // where its contents go (in the schema, or the root)
};

// Numbers arrive as text so integer fields get exact int64 handling. The
// reader recurses once per open array or object (faster than its iterative
// mode), which the handler's depth bound keeps to kMaxDepth frames: it stops
// the read at the opening bracket, before the reader descends.
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag;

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

// Text positions come from the stream: InputStream for bytes in memory,
// rapidjson::StringStream (vectorised scans) for a mapped, terminated file.
// Both are copied by the reader while it scans a token, so seen from the
// handler, Tell() is the start of the token being reported.
template <class Stream>
class Handler {
 public:
  Handler(const Slot* root, const Stream& in, size_t size, detail::MappedText* mapped, bool parallel)
      : root_(root), in_(in), size_(size), mapped_(mapped), parallel_(parallel) {}

  const std::optional<Error>& typeError() const { return typeError_; }

  // ---- reader events ----
  bool Null() {
    Advance();
    if (Stop()) return true;
    switch (Expected()) {
      case Kind::kG1Point:
        // A null field stays empty; a null list entry is an empty point text.
        if (Top().kind == Kind::kG1List) EmptyEntry(Top().slot->g1);
        return true;
      case Kind::kG2Point:
        if (Top().kind == Kind::kG2List) EmptyEntry(Top().slot->g2);
        return true;
      case Kind::kG2Pair:
        Top().slot->g2->BeginPair();
        return true;
      case Kind::kPointString:
        return PointString("");
      case Kind::kTable:
        Top().slot->tables->BeginTable();
        return true;
      case Kind::kTableValue:
        Top().slot->tables->Value("");
        return true;
      case Kind::kScalar:
        Top().slot->scalars->Add("");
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
      *pending_->integer = v;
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
      case Kind::kTableValue: Top().slot->tables->Value(text); return true;
      case Kind::kScalar: Top().slot->scalars->Add(text); return true;
      case Kind::kText: pending_->text->assign(text); return true;
      default: return TypeError("a string");
    }
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!Advance()) return false;
    if (Stop()) return true;
    std::string_view key(s, n);
    Frame& f = Top();
    if (f.kind == Kind::kTable) {
      f.slot->tables->Key(key);
      return true;
    }
    pending_ = Lookup(*f.slot->schema, key);
    // A repeated key starts its field afresh: the last occurrence counts.
    switch (pending_->kind) {
      case Kind::kG1List: case Kind::kG1Point: pending_->g1->Reset(); break;
      case Kind::kG2List: case Kind::kG2Point: pending_->g2->Reset(); break;
      case Kind::kTableList: pending_->tables->Reset(); break;
      case Kind::kScalarList: pending_->scalars->Reset(); break;
      case Kind::kInt: *pending_->integer = 0; break;
      case Kind::kText: pending_->text->clear(); break;
      default: break;
    }
    return true;
  }

  bool StartObject() {
    if (!Advance() || !Deeper()) return false;
    if (Skipping(true)) return true;
    switch (Expected()) {
      case Kind::kIgnore: ++skip_; return true;
      case Kind::kObject: Push(Kind::kObject, ExpectedSlot()); return true;
      case Kind::kTable:
        Top().slot->tables->BeginTable();
        Push(Kind::kTable, Top().slot);
        return true;
      default: return TypeError("an object", Bracket());
    }
  }

  bool EndObject(rapidjson::SizeType) {
    Advance();
    --depth_;
    if (Skipping(false)) return true;
    Pop();
    return true;
  }

  bool StartArray() {
    if (!Advance() || !Deeper()) return false;
    if (Skipping(true)) return true;
    Kind k = Expected();
    switch (k) {
      case Kind::kIgnore: ++skip_; return true;
      case Kind::kG1List: case Kind::kG2List: case Kind::kTableList: case Kind::kScalarList:
        Reserve(*ExpectedSlot());
        Push(k, ExpectedSlot());
        return true;
      case Kind::kG1Point: {
        const Slot* s = ExpectedSlot();
        s->g1->BeginEntry();
        Push(Kind::kG1Point, s);
        return true;
      }
      case Kind::kG2Point: {
        const Slot* s = ExpectedSlot();
        s->g2->BeginEntry();
        Push(Kind::kG2Point, s);
        return true;
      }
      case Kind::kG2Pair:
        Top().slot->g2->BeginPair();
        Push(Kind::kG2Pair, Top().slot);
        return true;
      default: return TypeError("an array", Bracket());
    }
  }

  bool EndArray(rapidjson::SizeType) {
    Advance();
    --depth_;
    if (Skipping(false)) return true;
    const Frame f = Pop();
    if (f.kind == Kind::kG1Point) f.slot->g1->EndEntry();
    if (f.kind == Kind::kG2Point) f.slot->g2->EndEntry();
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

  template <class Field>
  static void EmptyEntry(Field* f) {
    f->BeginEntry();
    f->EndEntry();
  }

  // Frames are kept only outside skipped values, so there are at most as
  // many as open containers, which Deeper() bounds.
  Frame& Top() { return stack_[kept_ - 1]; }
  const Frame& Top() const { return stack_[kept_ - 1]; }
  void Push(Kind k, const Slot* s) { stack_[kept_++] = Frame{k, s}; }
  Frame Pop() { return stack_[--kept_]; }

  // The kind of the value that comes next, from the container it is in.
  Kind Expected() const {
    if (kept_ == 0) return root_->kind;
    switch (Top().kind) {
      case Kind::kObject: return pending_->kind;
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
  const Slot* ExpectedSlot() const {
    if (kept_ == 0) return root_;
    if (Top().kind == Kind::kObject) return pending_;
    return Top().slot;  // list entries go where the list goes
  }

  // Sizes a list from a count read earlier (nVars, domainSize), so real keys
  // get exact allocations instead of doubling. The count is capped by what
  // the rest of the input could hold, with entry texts of at least as many
  // bytes as the entry takes in memory: a false count cannot make the
  // reservation outgrow the input.
  void Reserve(const Slot& s) {
    if (!s.hint || *s.hint <= 0) return;
    const size_t remaining = size_ - in_.Tell();
    auto cap = [&](size_t entryBytes) {
      return std::min(static_cast<size_t>(*s.hint) + static_cast<size_t>(s.hintExtra), remaining / entryBytes);
    };
    if (s.kind == Kind::kG1List) s.g1->Reserve(cap(sizeof(types::G1)));
    if (s.kind == Kind::kG2List) s.g2->Reserve(cap(sizeof(types::G2)));
    if (s.kind == Kind::kTableList) s.tables->Reserve(cap(sizeof(size_t)));
  }

  bool PointString(std::string_view s) {
    const Frame& f = Top();
    if (f.kind == Kind::kG1Point) {
      f.slot->g1->AddString(s);
    } else {
      f.slot->g2->AddString(s);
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

  // Where the bracket of the array or object being opened stands: the reader
  // has taken it when it reports the opening.
  size_t Bracket() const { return in_.Tell() - 1; }

  bool TypeError(const std::string& found) { return TypeError(found, in_.Tell()); }
  bool TypeError(const std::string& found, size_t at) {
    typeError_ = Error{"JSON type error at byte " + std::to_string(at) + ": found " + found + " where " +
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
    if (mapped_) FollowReader(at);
    return true;
  }

  // The mapping around the reader: pages behind it are handed back (it never
  // looks back past the token it reports), and the next two steps are mapped
  // in by a task, so the page faults of the file fall on another core.
  void FollowReader(size_t at) {
    if (at >= released_ + kReleaseStep) {
      released_ = at;
      mapped_->Release(at);
    }
    while (prefetched_ < size_ && prefetched_ < at + 2 * kReleaseStep) {
      const size_t from = prefetched_, n = std::min(kReleaseStep, size_ - from);
      prefetched_ += n;
      detail::MappedText* m = mapped_;
#pragma omp task firstprivate(m, from, n) if (parallel_)
      m->Populate(from, n);
    }
  }

  // Real files nest four levels deep (a G2 list); each open level costs the
  // reader stack and this handler a frame, so a file of nothing but "[" would
  // otherwise grow both until memory runs out. Past the bound the read stops
  // at once.
  bool Deeper() {
    if (++depth_ <= kMaxDepth) return true;
    tooDeep_ = Bracket();
    return false;
  }

  static constexpr size_t kReleaseStep = size_t{32} << 20;

 public:
  std::optional<size_t> tooLong_;
  std::optional<size_t> tooDeep_;

 private:
  const Slot* root_;
  const Stream& in_;
  size_t size_;
  detail::MappedText* mapped_;
  bool parallel_;
  size_t released_ = 0, prefetched_ = 0;
  size_t lastTell_ = 0;
  size_t depth_ = 0;
  std::array<Frame, kMaxDepth> stack_;
  size_t kept_ = 0;
  const Slot* pending_ = &kIgnored;
  size_t skip_ = 0;
  std::optional<Error> typeError_;
};

// Syntax errors first (the whole input must be one JSON value), then the
// first type error.
template <class Stream>
Status Parse(Stream& in, size_t size, Slot root, detail::MappedText* mapped, bool parallel) {
  Handler<Stream> h(&root, in, size, mapped, parallel);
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
  if (in.Tell() != size) {
    return Error{"JSON syntax error at byte " + std::to_string(in.Tell()) + ": NUL byte in the input"};
  }
  if (h.typeError()) return *h.typeError();
  return std::nullopt;
}

// The bytes of one file: in memory, or mapped (then terminated by a zero byte).
struct Source {
  std::string_view bytes;
  detail::MappedText* mapped = nullptr;
};

Status Parse(const Source& src, Slot root, bool parallel) {
  if (src.mapped) {
    rapidjson::StringStream in(src.bytes.data());
    return Parse(in, src.bytes.size(), root, src.mapped, parallel);
  }
  InputStream in(src.bytes.data(), src.bytes.size());
  return Parse(in, src.bytes.size(), root, nullptr, parallel);
}

// ---- Conversion: checks on all cores, results in field order -----------------

// The read on one thread while the team converts the batches it hands over;
// flush hands over what is left once the input is read. Small inputs stay on
// the calling thread.
template <class Flush>
Status ReadChecked(const Source& src, Slot root, ReadTasks& tasks, Flush flush) {
  Status st;
#pragma omp parallel if (src.bytes.size() > (size_t{1} << 16))
#pragma omp single
  {
    tasks.parallel = omp_get_num_threads() > 1;
    tasks.maxInFlight = 2 * static_cast<size_t>(omp_get_num_threads()) + 2;
    tasks.errors.Guard([&] {
      st = Parse(src, root, tasks.parallel);
      if (!st) flush();
    });
  }
  tasks.errors.Rethrow();
  return st;
}

Slot G1Slot(Kind k, PointField<types::G1>& f) { return Slot{.kind = k, .g1 = &f}; }
Slot G2Slot(Kind k, PointField<types::G2>& f) { return Slot{.kind = k, .g2 = &f}; }
Slot TablesSlot(TableListField& f) { return Slot{.kind = Kind::kTableList, .tables = &f}; }
Slot IntSlot(int64_t& v) { return Slot{.kind = Kind::kInt, .integer = &v}; }
Slot TextSlot(std::string& v) { return Slot{.kind = Kind::kText, .text = &v}; }

// Both dialects name the protocol ("groth" in the legacy files, "groth16" in the
// circuit tools' current ones); only the current ones name the curve. A
// missing name is accepted, a different one refused: such a file is meant for
// another proof system or curve, and checking it here would only say "invalid".
Status CheckGroth16Names(std::string_view what, const std::string& protocol, const std::string& curve) {
  if (!protocol.empty() && protocol != "groth" && protocol != "groth16")
    return Error{"unsupported " + std::string(what) + " protocol \"" + protocol + "\""};
  if (!curve.empty() && curve != "bn128")
    return Error{"unsupported curve \"" + curve + "\" (only bn128 is supported)"};
  return std::nullopt;
}
Slot Hinted(Slot s, const int64_t& count, int64_t extra = 0) {
  s.hint = &count;
  s.hintExtra = extra;
  return s;
}

Result<std::vector<mpz_class>> ParseScalars(std::string_view json) {
  ScalarListField f;
  ReadTasks tasks;
  if (auto e = ReadChecked(Source{json}, Slot{.kind = Kind::kScalarList, .scalars = &f}, tasks, [] {})) return *e;
  if (f.error) return *f.error;
  return std::move(f.values);
}

// Points left in the store their field filled.
template <class Point>
struct Stored {
  detail::PointStore<Point> store;
  size_t count = 0;
  std::span<const Point> span() const { return {store.data(), count}; }
};

template <class Point>
Status Take(PointField<Point>& f, std::vector<Point>& out) {
  return f.Finish(out);
}
template <class Point>
Status Take(PointField<Point>& f, Stored<Point>& out) {
  return f.Finish(out.store, out.count);
}

// The fields of a proving-key file, read the same way for both key forms, so
// both report the same errors.
struct KeyFields {
  PointField<types::G1> a, b1, c, alpha1, delta1, beta1, hExps;
  PointField<types::G2> b2, beta2, delta2;
  TableListField polsA, polsB, polsC;
  int64_t nVars = 0, nPublic = 0, domainSize = 0;
  ReadTasks tasks;

  explicit KeyFields(TableListField::Keep keepAB, TableListField::Keep keepC) {
    for (auto* f : {&a, &b1, &c, &alpha1, &delta1, &beta1, &hExps}) f->Bind(&tasks);
    for (auto* f : {&b2, &beta2, &delta2}) f->Bind(&tasks);
    for (auto* f : {&polsA, &polsB, &polsC}) f->Bind(&tasks);
    polsA.keep = polsB.keep = keepAB;
    polsC.keep = keepC;
    // Real keys leave the C entries of the public inputs null: they are never used.
    c.emptyIsIdentity = true;
  }

  Status Read(const Source& src) {
    const Schema schema{{
        {"A", Hinted(G1Slot(Kind::kG1List, a), nVars)},
        {"B2", Hinted(G2Slot(Kind::kG2List, b2), nVars)},
        {"B1", Hinted(G1Slot(Kind::kG1List, b1), nVars)},
        {"C", Hinted(G1Slot(Kind::kG1List, c), nVars)},
        {"nVars", IntSlot(nVars)},
        {"nPublic", IntSlot(nPublic)},
        {"vk_alfa_1", G1Slot(Kind::kG1Point, alpha1)},
        {"vk_delta_1", G1Slot(Kind::kG1Point, delta1)},
        {"vk_beta_1", G1Slot(Kind::kG1Point, beta1)},
        {"vk_beta_2", G2Slot(Kind::kG2Point, beta2)},
        {"vk_delta_2", G2Slot(Kind::kG2Point, delta2)},
        // Real keys hold domainSize + 1 of them.
        {"hExps", Hinted(G1Slot(Kind::kG1List, hExps), domainSize, 1)},
        {"domainSize", IntSlot(domainSize)},
        {"polsA", Hinted(TablesSlot(polsA), nVars)},
        {"polsB", Hinted(TablesSlot(polsB), nVars)},
        {"polsC", Hinted(TablesSlot(polsC), nVars)},
    }};
    auto flush = [&] {
      for (auto* f : {&a, &b1, &c, &alpha1, &delta1, &beta1, &hExps}) f->Flush();
      for (auto* f : {&b2, &beta2, &delta2}) f->Flush();
      for (auto* f : {&polsA, &polsB, &polsC}) f->Flush();
    };
    return ReadChecked(src, Slot{.kind = Kind::kObject, .schema = &schema}, tasks, flush);
  }

  // The conversion errors in field order; the points go where the caller
  // says (vectors, or Stored below).
  template <class OutG1, class OutG2>
  Status Points(OutG1& A, OutG2& B2, OutG1& B1, OutG1& C, types::G1& alpha, types::G1& delta, types::G1& beta,
                types::G2& beta2Out, types::G2& delta2Out, OutG1& H) {
    Status s;
    if ((s = Take(a, A)) || (s = Take(b2, B2)) || (s = Take(b1, B1)) || (s = Take(c, C)) ||
        (s = alpha1.FinishOne(alpha)) || (s = delta1.FinishOne(delta)) || (s = beta1.FinishOne(beta)) ||
        (s = beta2.FinishOne(beta2Out)) || (s = delta2.FinishOne(delta2Out)) || (s = Take(hExps, H)) ||
        (s = polsA.FirstError()) || (s = polsB.FirstError()) || (s = polsC.FirstError())) {
      return s;
    }
    return std::nullopt;
  }
};

Result<types::Pk> ParsePkFrom(const Source& src) {
  KeyFields f(TableListField::Keep::kRecord, TableListField::Keep::kRecord);
  if (Status e = f.Read(src)) return *e;
  types::Pk pk;
  if (Status s = f.Points(pk.A, pk.B2, pk.B1, pk.C, pk.VkAlpha1, pk.VkDelta1, pk.VkBeta1, pk.VkBeta2, pk.VkDelta2,
                          pk.HExps)) {
    return *s;
  }
  pk.NVars = f.nVars;
  pk.NPublic = f.nPublic;
  pk.DomainSize = f.domainSize;
  pk.PolsA = f.polsA.TakeTables();
  pk.PolsB = f.polsB.TakeTables();
  pk.PolsC = f.polsC.TakeTables();
  return pk;
}

// What the compact key's spans point into.
struct KeyStorage {
  Stored<types::G1> a, b1, c, h;
  Stored<types::G2> b2;
};

// The largest domain a proof can use (the prover's transforms go to 2^28
// points, the product of two polynomials over the domain).
constexpr int64_t kMaxDomainSize = int64_t{1} << 27;

std::string SizeMismatch(const char* what, size_t have, const char* need, int64_t needCount) {
  return std::string("proving key and witness do not fit: ") + what + " holds " + std::to_string(have) +
         ", needs at least " + std::to_string(needCount) + " (" + need + ")";
}

// What a proof reads must be there, with the texts the prover's check of a
// key record gives for the same key.
Status CheckShape(const KeyFields& f, const KeyStorage& k) {
  const int64_t m = f.domainSize, n = f.nVars;
  if (m < 2 || m > kMaxDomainSize || (m & (m - 1)) != 0) {
    return Error{"proving key does not fit: domainSize " + std::to_string(m) + " is not a power of two from 2 to " +
                 std::to_string(kMaxDomainSize)};
  }
  if (n < 0 || f.nPublic < 0) {
    return Error{"proving key does not fit: nVars " + std::to_string(n) + " and nPublic " + std::to_string(f.nPublic) +
                 " must not be negative"};
  }
  if (f.nPublic >= n) {
    return Error{"proving key does not fit: nPublic " + std::to_string(f.nPublic) +
                 " needs nVars of at least nPublic + 1, has " + std::to_string(n)};
  }
  const auto tooFew = [n](size_t have) { return have < static_cast<uint64_t>(n); };
  if (tooFew(k.a.count)) return Error{SizeMismatch("A", k.a.count, "one point per variable", n)};
  if (tooFew(k.b1.count)) return Error{SizeMismatch("B1", k.b1.count, "one point per variable", n)};
  if (tooFew(k.b2.count)) return Error{SizeMismatch("B2", k.b2.count, "one point per variable", n)};
  if (tooFew(k.c.count)) return Error{SizeMismatch("C", k.c.count, "one point per variable", n)};
  if (tooFew(f.polsA.tables())) return Error{SizeMismatch("polsA", f.polsA.tables(), "one table per variable", n)};
  if (tooFew(f.polsB.tables())) return Error{SizeMismatch("polsB", f.polsB.tables(), "one table per variable", n)};
  if (k.h.count < static_cast<uint64_t>(m)) {
    return Error{SizeMismatch("hExps", k.h.count, "one point per coefficient of H", m)};
  }
  // Wires are 32-bit in the rows; no file can hold 2^32 points anyway.
  if (n > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Error{"proving key does not fit: nVars " + std::to_string(n) + " is more than 2^32 - 1"};
  }
  return std::nullopt;
}

Result<types::ProvingKey> ParseProvingKeyFrom(const Source& src, int threads) {
  KeyFields f(TableListField::Keep::kRows, TableListField::Keep::kRows);
  if (Status e = f.Read(src)) return *e;
  auto store = std::make_shared<KeyStorage>();
  types::ProvingKey pk;
  if (Status s = f.Points(store->a, store->b2, store->b1, store->c, pk.alpha1, pk.delta1, pk.beta1, pk.beta2,
                          pk.delta2, store->h)) {
    return *s;
  }
  if (Status s = CheckShape(f, *store)) return *s;
  const size_t n = static_cast<size_t>(f.nVars), m = static_cast<size_t>(f.domainSize);
  for (auto [name, pols] : {std::pair<const char*, TableListField*>{"polsA", &f.polsA}, {"polsB", &f.polsB}}) {
    if (auto bad = pols->FirstOutside(n, f.domainSize, threads)) {
      return Error{std::string("proving key does not fit: ") + name + "[" + std::to_string(bad->first) +
                   "] has constraint index " + std::to_string(bad->second) + " outside the domain [0, " +
                   std::to_string(m) + ")"};
    }
  }
  f.polsA.MergeRepeats(n, threads);
  f.polsB.MergeRepeats(n, threads);
  pk.rowsA = f.polsA.BuildRows(n, m, threads);
  pk.rowsB = f.polsB.BuildRows(n, m, threads);
  // Only the witness check reads C. A polsC that is short (the missing tables
  // are wires without C terms) or names rows past the domain (no constraint
  // holds them) never stopped a proof, so it does not stop this one.
  f.polsC.MergeRepeats(n, threads);
  std::optional<types::CompactRows> rowsC = types::Compact(f.polsC.BuildRows(n, m, threads), threads);
  if (!rowsC) return Error{std::string(types::kTooManyCTerms)};
  pk.rowsC = std::move(*rowsC);
  pk.format = types::KeyFormat::kLegacy;
  pk.nVars = f.nVars;
  pk.nPublic = f.nPublic;
  pk.domainSize = f.domainSize;
  pk.gamma2 = types::G2::Identity();
  const size_t firstPrivate = static_cast<size_t>(f.nPublic) + 1;
  pk.A = store->a.span().first(n);
  pk.B1 = store->b1.span().first(n);
  pk.B2 = store->b2.span().first(n);
  pk.C = store->c.span().subspan(firstPrivate, n - firstPrivate);
  pk.H = store->h.span().first(m);
  pk.storage = std::move(store);
  return pk;
}

}  // namespace

Result<types::Pk> ParsePk(std::string_view pkJson) { return ParsePkFrom(Source{pkJson}); }

Result<types::ProvingKey> ParseProvingKey(std::string_view pkJson, int threads) {
  return ParseProvingKeyFrom(Source{pkJson}, threads);
}

namespace {

// A copy (pipe, device) goes through the plain stream: the vectorised scan
// reads aligned blocks past the end, which only the mapping's zero page makes
// safe.
template <class Parse>
auto ReadFileWith(const std::string& path, Parse parse) -> decltype(parse(Source{})) {
  Result<detail::MappedText> text = detail::MappedText::Open(path);
  if (!text.ok()) return text.error();
  detail::MappedText& t = *text;
  auto result = parse(Source{{t.data(), t.size()}, t.mapped() ? &t : nullptr});
  if (t.Shrunk()) return Error{"the file was cut short while it was read"};
  return result;
}

}  // namespace

Result<types::ProvingKey> ReadProvingKey(const std::string& path, int threads) {
  return ReadFileWith(path, [threads](const Source& src) { return ParseProvingKeyFrom(src, threads); });
}

Result<types::Pk> ReadPk(const std::string& path) {
  return ReadFileWith(path, [](const Source& src) { return ParsePkFrom(src); });
}

Result<types::Vk> ParseVk(std::string_view vkJson) {
  PointField<types::G1> alpha, ic;
  PointField<types::G2> beta, gamma, delta;
  std::string protocol, curve;
  ReadTasks tasks;
  for (auto* f : {&alpha, &ic}) f->Bind(&tasks);
  for (auto* f : {&beta, &gamma, &delta}) f->Bind(&tasks);
  const Schema schema{{
      {"vk_alfa_1", G1Slot(Kind::kG1Point, alpha)},
      // The circuit tools' current spelling of the same field.
      {"vk_alpha_1", G1Slot(Kind::kG1Point, alpha)},
      {"vk_beta_2", G2Slot(Kind::kG2Point, beta)},
      {"vk_gamma_2", G2Slot(Kind::kG2Point, gamma)},
      {"vk_delta_2", G2Slot(Kind::kG2Point, delta)},
      {"IC", G1Slot(Kind::kG1List, ic)},
      {"protocol", TextSlot(protocol)},
      {"curve", TextSlot(curve)},
  }};
  auto flush = [&] {
    for (auto* f : {&alpha, &ic}) f->Flush();
    for (auto* f : {&beta, &gamma, &delta}) f->Flush();
  };
  if (auto e = ReadChecked(Source{vkJson}, Slot{.kind = Kind::kObject, .schema = &schema}, tasks, flush)) return *e;
  if (auto e = CheckGroth16Names("verification key", protocol, curve)) return *e;
  types::Vk vk;
  Status s;
  if ((s = alpha.FinishOne(vk.Alpha)) || (s = beta.FinishOne(vk.Beta)) || (s = gamma.FinishOne(vk.Gamma)) ||
      (s = delta.FinishOne(vk.Delta)) || (s = ic.Finish(vk.IC))) {
    return *s;
  }
  return vk;
}

Result<types::Witness> ParseWitness(std::string_view wJson) { return ParseScalars(wJson); }

Result<std::vector<mpz_class>> ParsePublic(std::string_view publicJson) { return ParseScalars(publicJson); }

Result<types::Proof> ParseProof(std::string_view proofJson) {
  PointField<types::G1> a, c;
  PointField<types::G2> b;
  std::string protocol, curve;
  ReadTasks tasks;
  a.Bind(&tasks);
  b.Bind(&tasks);
  c.Bind(&tasks);
  const Schema schema{{
      {"pi_a", G1Slot(Kind::kG1Point, a)},
      {"pi_b", G2Slot(Kind::kG2Point, b)},
      {"pi_c", G1Slot(Kind::kG1Point, c)},
      {"protocol", TextSlot(protocol)},
      {"curve", TextSlot(curve)},
  }};
  auto flush = [&] {
    a.Flush();
    b.Flush();
    c.Flush();
  };
  if (auto e = ReadChecked(Source{proofJson}, Slot{.kind = Kind::kObject, .schema = &schema}, tasks, flush)) return *e;
  if (auto e = CheckGroth16Names("proof", protocol, curve)) return *e;
  types::Proof p;
  Status s;
  if ((s = a.FinishOne(p.A)) || (s = b.FinishOne(p.B)) || (s = c.FinishOne(p.C))) return *s;
  return p;
}

}  // namespace g16::parsers
