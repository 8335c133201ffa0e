#include "platform/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/text/utf8.h"

namespace platform::json {
namespace {

// Byte classes for string escaping: clean ASCII is copied in runs.
enum : uint8_t { kClean = 0, kEscape = 1, kNonAscii = 2 };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  for (int i = 0; i < 0x20; ++i) c[i] = kEscape;
  c['"'] = kEscape;
  c['\\'] = kEscape;
  c['<'] = kEscape;
  c['>'] = kEscape;
  c['&'] = kEscape;
  for (int i = 0x80; i < 0x100; ++i) c[i] = kNonAscii;
  return c;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();
constexpr char kHex[] = "0123456789abcdef";

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      // Other control characters and the HTML-significant '<' '>' '&'.
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// Index of the first byte at or after i that is not of class kClean (or the size):
// hashes and addresses are scanned eight bytes at a time.
size_t skipClean(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero exactly when some byte of w is zero.
  auto hasZero = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  auto hasByte = [&](uint64_t w, unsigned char b) { return hasZero(w ^ (kOnes * b)); };
#ifdef __SSE2__
  // Sixteen bytes at a time where the processor has the instructions: as signed bytes,
  // those >= 0x80 are negative, so one comparison finds them with the controls.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, less),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Bytes >= 0x80, or below 0x20 (adding 0x60 to the low seven bits carries them into
    // the high bit or not).
    const uint64_t special = (w | (((w & ~kHigh) + kOnes * 0x60) ^ kHigh)) & kHigh;
    if (special | hasByte(w, '"') | hasByte(w, '\\') | hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&')) {
      break;
    }
    i += 8;
  }
  while (i < s.size() && kClasses[static_cast<unsigned char>(s[i])] == kClean) ++i;
  return i;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while ((i = skipClean(s, i)) < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kClasses[c] == kEscape) {
      out.append(s.data() + start, i - start);
      appendEscapedAscii(out, c);
      start = ++i;
      continue;
    }
    char32_t cp;
    const size_t n = text::DecodeRune(s, i, cp);
    if (n == 0) {
      // Each byte that starts no valid sequence becomes one escaped U+FFFD.
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest digits come from the scientific form: "-1.2345e+02".
  char sci[64];
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Two-digit negative exponents lose their leading zero: 1e-07 is written 1e-7.
    if (end - sci >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(sci, end);
    return;
  }
  // Plain decimal from the same digits, padded with zeros (never the exact binary
  // expansion: 12345678901234567890 is written 12345678901234567000).
  const char* p = sci;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<size_t>(n - point));
  }
}

namespace {

// Buffers of finished writers, kept for the next writers of the thread. A buffer that grew
// past kKeptCapacity is released rather than kept.
constexpr std::size_t kKeptBuffers = 4;
constexpr std::size_t kKeptCapacity = std::size_t{256} << 10;
constexpr std::size_t kInitialCapacity = 512;

struct SpareBuffers {
  std::string buffers[kKeptBuffers];
  std::size_t count = 0;
};
thread_local SpareBuffers spareBuffers;

}  // namespace

Writer::Writer() {
  SpareBuffers& spare = spareBuffers;
  if (spare.count > 0) {
    out_.swap(spare.buffers[--spare.count]);
    out_.clear();
  } else {
    out_.reserve(kInitialCapacity);
  }
}

Writer::~Writer() {
  SpareBuffers& spare = spareBuffers;
  if (spare.count < kKeptBuffers && out_.capacity() >= kInitialCapacity && out_.capacity() <= kKeptCapacity) {
    spare.buffers[spare.count++].swap(out_);
  }
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::size_t d = depth_ - 1;
  if (d < kInlineDepth) {
    const uint64_t bit = uint64_t{1} << d;
    if (nonEmpty_ & bit) {
      out_.push_back(',');
    } else {
      nonEmpty_ |= bit;
    }
  } else if (deepNonEmpty_[d - kInlineDepth]) {
    out_.push_back(',');
  } else {
    deepNonEmpty_[d - kInlineDepth] = true;
  }
}

void Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  if (depth_ < kInlineDepth) {
    nonEmpty_ &= ~(uint64_t{1} << depth_);
  } else {
    deepNonEmpty_.push_back(false);
  }
  ++depth_;
}

void Writer::close(char bracket) {
  --depth_;
  if (depth_ >= kInlineDepth) deepNonEmpty_.pop_back();
  out_.push_back(bracket);
}

Writer& Writer::BeginObject() {
  open('{');
  return *this;
}

Writer& Writer::EndObject() {
  close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  open('[');
  return *this;
}

Writer& Writer::EndArray() {
  close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  separate();
  // Member names are plain as a rule: copied without the escaping pass.
  if (std::all_of(key.begin(), key.end(),
                  [](char c) { return kClasses[static_cast<unsigned char>(c)] == kClean; })) {
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
  } else {
    AppendQuoted(out_, key);
    out_.push_back(':');
  }
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  separate();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  separate();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  separate();
  out_.append("null");
  return *this;
}

Writer& Writer::Time(const text::DateTime& t) {
  separate();
  // The text holds digits, '-', ':', 'T', '.', 'Z' and '+' only: nothing to escape.
  out_.push_back('"');
  text::AppendRFC3339Nano(out_, t);
  out_.push_back('"');
  return *this;
}

Writer& Writer::RawJson(std::string_view encoded) {
  separate();
  out_.append(encoded);
  return *this;
}

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

Writer& Writer::Write(const Value& v) {
  std::visit(Overloaded{
                 [&](std::nullptr_t) { Null(); },
                 [&](bool b) { Bool(b); },
                 [&](int64_t i) { Int(i); },
                 [&](uint64_t u) { Uint(u); },
                 [&](double d) { Double(d); },
                 [&](const std::string& s) { String(s); },
                 [&](const Array& a) {
                   BeginArray();
                   for (const Value& e : a) Write(e);
                   EndArray();
                 },
                 [&](const Object& o) {
                   BeginObject();
                   for (const auto& [k, e] : o) {
                     Key(k);
                     Write(e);
                   }
                   EndObject();
                 },
                 [&](const Raw& r) { RawJson(r.text); },
             },
             v.storage());
  return *this;
}

Writer& Writer::Newline() {
  out_.push_back('\n');
  return *this;
}

std::string Encode(const Value& v) {
  Writer w;
  w.Write(v);
  w.Newline();
  return w.Take();
}

}  // namespace platform::json
