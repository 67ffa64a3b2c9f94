#include "ceremony/hash.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace g16::ceremony {

namespace {

// libsodium 1.0.18's layout behind the opaque state (crypto_generichash/
// blake2b/ref/blake2.h): needed to read the chaining words and to start from a
// stored partial hash. The ceremony tests check the reading against digests
// made without it, so a library that changed the layout fails them.
struct SodiumState {
  uint64_t h[8];
  uint64_t t[2];
  uint64_t f[2];
  uint8_t buf[256];
  size_t buflen;
  uint8_t lastNode;
};
static_assert(sizeof(SodiumState) <= sizeof(crypto_generichash_blake2b_state));
constexpr size_t kBlock = 128;

void Init(crypto_generichash_blake2b_state* s) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  crypto_generichash_blake2b_init(s, nullptr, 0, kDigestSize);
}

void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Blake2b::Blake2b() { Init(&state_); }

Result<Blake2b> Blake2b::Resume(std::span<const uint8_t, kPartialHashSize> partial) {
  const uint32_t compressed = LoadU32(partial.data() + 192), waiting = LoadU32(partial.data() + 200);
  if (waiting < 1 || waiting > kBlock || compressed % kBlock != 0)
    return Error{"partial hash with an impossible buffer state"};
  Blake2b b;
  SodiumState s;
  std::memcpy(&s, &b.state_, sizeof s);
  std::memcpy(s.h, partial.data() + kBlock, sizeof s.h);
  s.t[0] = compressed;
  s.t[1] = 0;
  s.f[0] = s.f[1] = 0;
  std::memcpy(s.buf, partial.data(), waiting);
  s.buflen = waiting;
  std::memcpy(&b.state_, &s, sizeof s);
  std::memcpy(b.mirror_.data(), partial.data(), kBlock);
  b.waiting_ = waiting;
  b.total_ = uint64_t{compressed} + waiting;
  return b;
}

Blake2b& Blake2b::Update(std::span<const uint8_t> data) {
  crypto_generichash_blake2b_update(&state_, data.data(), data.size());
  // The JS hasher's buffer: full blocks that are not the last of this input go
  // straight through when the buffer is empty; the rest is copied in.
  const size_t len = data.size();
  for (size_t pos = 0; pos < len;) {
    if (waiting_ == kBlock) waiting_ = 0;
    const size_t take = std::min(kBlock - waiting_, len - pos);
    if (take == kBlock && pos + take < len) {
      while (pos + kBlock < len) pos += kBlock;
      continue;
    }
    std::memcpy(mirror_.data() + waiting_, data.data() + pos, take);
    waiting_ += take;
    pos += take;
  }
  total_ += len;
  return *this;
}

Digest Blake2b::Final() {
  Digest d;
  crypto_generichash_blake2b_final(&state_, d.data(), d.size());
  return d;
}

PartialHash Blake2b::PartialState() const {
  // libsodium keeps up to two blocks; with more than one waiting, the JS
  // hasher has already compressed the first. Feeding a copy enough bytes to
  // make libsodium compress it too gives those chaining words (what follows
  // never reaches them).
  crypto_generichash_blake2b_state copy = state_;
  SodiumState s;
  std::memcpy(&s, &copy, sizeof s);
  if (s.buflen > kBlock) {
    const std::vector<uint8_t> filler(2 * kBlock + 1 - s.buflen, 0);
    crypto_generichash_blake2b_update(&copy, filler.data(), filler.size());
    std::memcpy(&s, &copy, sizeof s);
  }
  PartialHash out{};
  std::memcpy(out.data(), mirror_.data(), kBlock);
  std::memcpy(out.data() + kBlock, s.h, sizeof s.h);
  StoreU32(out.data() + 192, static_cast<uint32_t>(total_ - waiting_));
  StoreU32(out.data() + 200, static_cast<uint32_t>(waiting_));
  sodium_memzero(&copy, sizeof copy);
  return out;
}

Digest Blake2b512(std::span<const uint8_t> data) { return Blake2b().Update(data).Final(); }

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest d;
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

Result<std::vector<uint8_t>> ParseHex(std::string_view text) {
  if (text.size() % 2 != 0) return Error{"odd number of hex digits"};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error{"not a hex digit at position " + std::to_string(2 * i + (hi < 0 ? 0 : 1))};
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string FormatHash(const Digest& d, const std::string& indent) {
  std::string s;
  for (int line = 0; line < 4; ++line) {
    if (line > 0) s += '\n';
    s += indent;
    for (int g = 0; g < 4; ++g) {
      if (g > 0) s += ' ';
      s += Hex(std::span(d).subspan(16 * line + 4 * g, 4));
    }
  }
  return s;
}

}  // namespace g16::ceremony
