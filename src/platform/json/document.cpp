#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/json/json.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/utf8.hpp"

namespace qv::json {
namespace {

// The replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Value of each hexadecimal digit, -1 for other bytes.
constexpr std::array<std::int8_t, 256> kHex = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// The byte each one-letter escape stands for, 0 for letters that are not
// escapes ('u' is handled apart).
constexpr std::array<char, 128> kSimpleEscapes = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Writes the UTF-8 form of a code point below 0x110000 at w; returns the
// end.
char* PutUTF8(char* w, std::uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

}  // namespace

// Recursive descent over the text of a Document, appending nodes in
// document order. Strings without escapes are referenced in place; the
// others are decoded into the scratch buffer, whole plain runs at a time.
// Nodes refer to scratch text by offset, so the buffer may grow freely.
class Parser {
public:
  explicit Parser(Document& d)
      : d_(d),
        nodes_(d.b_.nodes),
        s_(d.b_.text.data()),
        n_(d.b_.text.size()),
        repair_(d.utf8_ == Utf8::Repair),
        w_(d.b_.scratch.data()),
        wend_(w_ + d.b_.scratch.size()) {}

  Result<void> Run() {
    SkipSpace();
    const bool ok = ParseValue(0);
    if (!ok) return Fail(std::move(*err_));
    // The scratch buffer ends where decoding ended.
    std::string& sc = d_.b_.scratch;
    if (!sc.empty()) sc.resize(static_cast<std::size_t>(w_ - sc.data()));
    SkipSpace();
    if (pos_ != n_) return Fail(Failure("unexpected data after the top-level value"));
    return Ok();
  }

private:
  using Node = Document::Node;

  Error Failure(std::string_view what) {
    return Error::New("json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }
  bool Bad(std::string_view what) {
    err_ = Failure(what);
    return false;
  }

  void SkipSpace() {
    while (pos_ < n_) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  [[gnu::always_inline]] std::uint32_t Push(Kind k) {
    nodes_.push_back(Node{k, 0, 0, static_cast<std::uint32_t>(pos_), 0, 0, 0});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  void Close(std::uint32_t idx) {
    Node& nd = nodes_[idx];
    nd.end = static_cast<std::uint32_t>(pos_);
    nd.next = static_cast<std::uint32_t>(nodes_.size());
  }

  bool Literal(std::string_view word, Kind k, std::uint32_t val) {
    if (n_ - pos_ < word.size() || std::memcmp(s_ + pos_, word.data(), word.size()) != 0) {
      return Bad("invalid literal");
    }
    const std::uint32_t idx = Push(k);
    nodes_[idx].a = val;
    pos_ += word.size();
    Close(idx);
    return true;
  }

  bool ParseValue(int depth) {
    if (pos_ >= n_) return Bad("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return ParseObject(depth + 1);
      case '[': return ParseArray(depth + 1);
      case '"': return ParseString(Push(Kind::String));
      case 't': return Literal("true", Kind::Bool, 1);
      case 'f': return Literal("false", Kind::Bool, 0);
      case 'n': return Literal("null", Kind::Null, 0);
      default: return ParseNumber();
    }
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < n_ && static_cast<unsigned>(s_[pos_] - '0') < 10) ++pos_;
    return pos_ > start;
  }

  bool ParseNumber() {
    const std::uint32_t idx = Push(Kind::Number);
    if (pos_ < n_ && s_[pos_] == '-') ++pos_;
    if (pos_ < n_ && s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Bad("invalid value");
    }
    if (pos_ < n_ && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Bad("invalid number");
    }
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return Bad("invalid number");
    }
    Close(idx);
    return true;
  }

  bool Hex4(const char* p, std::uint32_t& out) const {
    if (s_ + n_ - p < 4) return false;
    const int a = kHex[static_cast<unsigned char>(p[0])], b = kHex[static_cast<unsigned char>(p[1])],
              c = kHex[static_cast<unsigned char>(p[2])], d = kHex[static_cast<unsigned char>(p[3])];
    if ((a | b | c | d) < 0) return false;
    out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  // Makes room for n more decoded bytes at w (a position in scratch).
  [[gnu::always_inline]] char* Room(char* w, std::size_t n) {
    if (static_cast<std::size_t>(wend_ - w) >= n) [[likely]] return w;
    return Grow(w, n);
  }

  [[gnu::noinline]] char* Grow(char* w, std::size_t n) {
    std::string& sc = d_.b_.scratch;
    const std::size_t used = static_cast<std::size_t>(w - sc.data());
    const std::size_t want = std::max({sc.size() * 2, used + n + 64, n_ + 64});
    // The bytes past the used part are written before they are read. (The
    // callback may be told the grown capacity; the size is set below.)
    sc.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
    wend_ = sc.data() + sc.size();
    return sc.data() + used;
  }

  // Decodes the escape whose backslash is at p to w (which has room for
  // four bytes) and moves both past it; false on a bad escape.
  [[gnu::always_inline]] bool Escape(const char*& p, char*& w) {
    const char* const end = s_ + n_;
    if (end - p < 2) {
      pos_ = n_;
      return Bad("unterminated string");
    }
    const auto e = static_cast<unsigned char>(p[1]);
    if (e < 0x80 && kSimpleEscapes[e] != 0) {
      *w++ = kSimpleEscapes[e];
      p += 2;
      return true;
    }
    std::uint32_t cp;
    if (e != 'u' || !Hex4(p + 2, cp)) {
      pos_ = static_cast<std::size_t>(p - s_);
      return Bad(e == 'u' ? "invalid \\u escape" : "invalid escape in string");
    }
    p += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only when a low one follows.
      std::uint32_t lo;
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && Hex4(p + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        p += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    w = PutUTF8(w, cp);
    return true;
  }

  bool BadAt(const char* p, std::string_view what) {
    pos_ = static_cast<std::size_t>(p - s_);
    return Bad(what);
  }

  // Parses the string whose opening quote is at pos_ into node idx.
  bool ParseString(std::uint32_t idx) {
    const char* const end = s_ + n_;
    const char* const start = s_ + pos_ + 1;
    const char* p = start;
    // Most strings have no escape: they are only checked and stay in the
    // text.
    for (;;) {
      p = detail::FindSpecial<false>(p, end);
      if (p == end) return BadAt(p, "unterminated string");
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        Node& nd = nodes_[idx];
        nd.a = static_cast<std::uint32_t>(start - s_);
        nd.b = static_cast<std::uint32_t>(p - start);
        pos_ = static_cast<std::size_t>(p + 1 - s_);
        Close(idx);
        return true;
      }
      if (c >= 0x80) {
        if (const std::size_t len = detail::SequenceLength(std::string_view(s_, n_), p - s_); len != 0) {
          p += len;
          continue;
        }
        if (!repair_) return BadAt(p, "invalid UTF-8 in string");
      } else if (c < 0x20) {
        return BadAt(p, "control character in string");
      }
      break;  // an escape, or a bad byte to repair
    }
    return repair_ ? Decode<true>(idx, start, p) : Decode<false>(idx, start, p);
  }

  // Decodes the string of node idx, whose text starts at start, into
  // scratch: the plain part up to p, then each block of text copied as it
  // is scanned. Decoded text is never longer than its source unless bad
  // bytes are repaired, so without repair one look at the room left
  // suffices for the whole string.
  template <bool kRepair>
  bool Decode(std::uint32_t idx, const char* start, const char* p) {
    const char* const end = s_ + n_;
    const std::size_t plain = static_cast<std::size_t>(p - start);
    char* w = Room(w_, kRepair ? plain + 32 : static_cast<std::size_t>(end - start) + 64);
    const std::size_t out_start = static_cast<std::size_t>(w - d_.b_.scratch.data());
    std::memcpy(w, start, plain);
    w += plain;
    for (;;) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if constexpr (kRepair) w = Room(w, 32);
      if (c == '\\') {
        if (!Escape(p, w)) return false;
      } else if (c >= 0x80) {
        if (const std::size_t len = detail::SequenceLength(std::string_view(s_, n_), p - s_); len != 0) {
          std::memcpy(w, p, 4 <= end - p ? 4 : len);  // a fixed-size copy; only len bytes count
          w += len;
          p += len;
        } else if constexpr (kRepair) {
          std::memcpy(w, kReplacement.data(), kReplacement.size());
          w += kReplacement.size();
          ++p;
        } else {
          return BadAt(p, "invalid UTF-8 in string");
        }
      } else {
        return BadAt(p, "control character in string");
      }
      // Copy up to the next byte that needs a look.
#if defined(__SSE2__)
      for (;;) {
        if (end - p < 16) break;
        if constexpr (kRepair) w = Room(w, 16);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        if (const unsigned mask = detail::SpecialMask<false>(v); mask != 0) {
          const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
          p += k;
          w += k;
          goto special;
        }
        p += 16;
        w += 16;
      }
#endif
      while (p < end && !detail::IsSpecial<false>(static_cast<unsigned char>(*p))) {
        if constexpr (kRepair) w = Room(w, 1);
        *w++ = *p++;
      }
      if (p == end) return BadAt(p, "unterminated string");
#if defined(__SSE2__)
    special:;
#endif
    }
    w_ = w;
    Node& nd = nodes_[idx];
    nd.flags |= Document::kDecoded;
    nd.a = static_cast<std::uint32_t>(out_start);
    nd.b = static_cast<std::uint32_t>(static_cast<std::size_t>(w - d_.b_.scratch.data()) - out_start);
    pos_ = static_cast<std::size_t>(p + 1 - s_);
    Close(idx);
    return true;
  }

  bool ParseArray(int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    const std::uint32_t idx = Push(Kind::Array);
    ++pos_;
    SkipSpace();
    std::uint32_t count = 0;
    if (pos_ < n_ && s_[pos_] == ']') {
      ++pos_;
      Close(idx);
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!ParseValue(depth)) return false;
      ++count;
      SkipSpace();
      if (pos_ >= n_) return Bad("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        break;
      }
      return Bad("expected ',' or ']'");
    }
    nodes_[idx].a = count;
    Close(idx);
    return true;
  }

  bool ParseObject(int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    const std::uint32_t idx = Push(Kind::Object);
    ++pos_;
    SkipSpace();
    if (pos_ < n_ && s_[pos_] == '}') {
      ++pos_;
      Close(idx);
      return true;
    }
    std::uint32_t live = 0;
    std::uint32_t total = 0;
    // Large objects find repeated names through a map instead of a scan.
    constexpr std::uint32_t kScanLimit = 32;
    std::optional<std::unordered_map<std::string_view, std::uint32_t>> seen;
    for (;;) {
      SkipSpace();
      if (pos_ >= n_ || s_[pos_] != '"') return Bad("expected member name");
      const std::uint32_t key = Push(Kind::String);
      if (!ParseString(key)) return false;
      const std::string_view name = d_.StringAt(nodes_[key]);
      std::optional<std::uint32_t> earlier;
      if (total < kScanLimit) {
        for (std::uint32_t k = idx + 1; k != key; k = nodes_[nodes_[k].next].next) {
          const Node& other = nodes_[k];
          // Most names differ in length; compare text only when they do not.
          if (other.b == name.size() && !(other.flags & Document::kShadowed) && d_.StringAt(other) == name) {
            earlier = k;
            break;
          }
        }
      } else {
        if (!seen) {
          seen.emplace();
          for (std::uint32_t k = idx + 1; k != key; k = nodes_[nodes_[k].next].next) {
            if (!(nodes_[k].flags & Document::kShadowed)) (*seen)[d_.StringAt(nodes_[k])] = k;
          }
        }
        auto [it, fresh] = seen->try_emplace(name, key);
        if (!fresh) {
          earlier = it->second;
          it->second = key;
        }
      }
      if (earlier) {
        nodes_[*earlier].flags |= Document::kShadowed;
      } else {
        ++live;
      }
      ++total;
      SkipSpace();
      if (pos_ >= n_ || s_[pos_] != ':') return Bad("expected ':'");
      ++pos_;
      SkipSpace();
      if (!ParseValue(depth)) return false;
      SkipSpace();
      if (pos_ >= n_) return Bad("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return Bad("expected ',' or '}'");
    }
    nodes_[idx].a = live;
    Close(idx);
    return true;
  }

  Document& d_;
  std::vector<Node>& nodes_;
  const char* s_;
  std::size_t n_;
  bool repair_;
  std::size_t pos_ = 0;
  char* w_;  // next decoded byte in scratch
  char* wend_;
  std::optional<Error> err_;
};

namespace {

// Buffers of destroyed documents, kept per thread for the next new one: a
// request that parses a fresh document then starts from memory that is
// already mapped instead of growing (and faulting in) new heap each time.
constexpr std::size_t kSpares = 8;
constexpr std::size_t kKeep = 1 << 20;  // larger buffers are not kept

template <class B>
struct SparePool {
  std::vector<B> spares;
  ~SparePool() { closed = true; }
  // Set while the thread ends, when documents destroyed later free their
  // buffers normally.
  static thread_local bool closed;
};
template <class B>
thread_local bool SparePool<B>::closed = false;

template <class B>
SparePool<B>& Spares() {
  thread_local SparePool<B> pool;
  return pool;
}

}  // namespace

Document::~Document() {
  using Pool = SparePool<Buffers>;
  if (b_.nodes.capacity() == 0) return;
  if (Pool::closed || b_.text.capacity() > kKeep || b_.scratch.capacity() > kKeep ||
      b_.nodes.capacity() * sizeof(Node) > kKeep) {
    return;
  }
  auto& pool = Spares<Buffers>();
  if (pool.spares.size() >= kSpares) return;
  b_.nodes.clear();
  b_.scratch.clear();
  pool.spares.push_back(std::move(b_));
}

void Document::Prepare(std::size_t size, Numbers numbers, Utf8 utf8, bool text_given) {
  // A document kept for reuse should not hold on to the buffers of one
  // unusually large text once the texts are small again.
  if (size < kKeep / 4) {
    if (b_.scratch.capacity() > kKeep) std::string().swap(b_.scratch);
    if (b_.nodes.capacity() * sizeof(Node) > kKeep) std::vector<Node>().swap(b_.nodes);
  }
  // A document that never parsed has no node buffer (strings always have
  // some inline capacity).
  if (b_.nodes.capacity() == 0 && !SparePool<Buffers>::closed) {
    auto& pool = Spares<Buffers>();
    if (!pool.spares.empty()) {
      Buffers& spare = pool.spares.back();
      b_.scratch = std::move(spare.scratch);
      b_.nodes = std::move(spare.nodes);
      // A text handed over is kept; the spare's text buffer then goes.
      if (!text_given) b_.text = std::move(spare.text);
      pool.spares.pop_back();
    }
  }
  b_.nodes.clear();
  b_.scratch.clear();
  // Most bodies hold a node per 16 bytes or fewer; decoded strings are at
  // most as long as their source, unless bad bytes are repaired.
  b_.nodes.reserve(size / 16 + 4);
  b_.scratch.reserve(size);
  numbers_ = numbers;
  utf8_ = utf8;
}

Result<void> Document::Run() {
  if (b_.text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    b_.text.clear();
    b_.nodes.clear();
    return Fail("json: document too large");
  }
  Parser p(*this);
  auto r = p.Run();
  if (!r) {
    b_.nodes.clear();
    b_.scratch.clear();
    b_.text.clear();
  }
  return r;
}

Result<Document> Document::Parse(std::string_view text, Numbers numbers, Utf8 utf8) {
  Document d;
  if (auto r = d.Reset(text, numbers, utf8); !r) return Fail(std::move(r.error()));
  return d;
}

Result<Document> Document::Parse(std::string&& text, Numbers numbers, Utf8 utf8) {
  Document d;
  if (auto r = d.Reset(std::move(text), numbers, utf8); !r) return Fail(std::move(r.error()));
  return d;
}

Result<void> Document::Reset(std::string_view text, Numbers numbers, Utf8 utf8) {
  Prepare(text.size(), numbers, utf8, false);
  if (b_.text.capacity() > kKeep && text.size() < kKeep / 4) std::string().swap(b_.text);
  b_.text.assign(text);
  return Run();
}

Result<void> Document::Reset(std::string&& text, Numbers numbers, Utf8 utf8) {
  b_.text = std::move(text);
  Prepare(b_.text.size(), numbers, utf8, true);
  return Run();
}

Kind Value::kind() const noexcept { return doc_ ? doc_->b_.nodes[idx_].kind : Kind::Absent; }

bool Value::GetBool() const noexcept { return kind() == Kind::Bool && doc_->b_.nodes[idx_].a != 0; }

std::string_view Value::GetString() const noexcept {
  if (kind() != Kind::String) return {};
  return doc_->StringAt(doc_->b_.nodes[idx_]);
}

std::string_view Value::NumberText() const noexcept { return kind() == Kind::Number ? Raw() : std::string_view(); }

std::optional<double> Value::GetDouble() const noexcept {
  if (kind() != Kind::Number) return std::nullopt;
  const std::string_view t = Raw();
  double v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset on range errors: decide by the
    // exponent's sign whether it overflowed or underflowed.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    const bool neg = !t.empty() && t[0] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return v;
}

std::size_t Value::size() const noexcept {
  const Kind k = kind();
  return (k == Kind::Array || k == Kind::Object) ? doc_->b_.nodes[idx_].a : 0;
}

Value Value::operator[](std::size_t i) const noexcept {
  if (kind() != Kind::Array || i >= doc_->b_.nodes[idx_].a) return {};
  std::uint32_t k = idx_ + 1;
  for (std::size_t j = 0; j < i; ++j) k = doc_->b_.nodes[k].next;
  return Value(doc_, k);
}

Value Value::Find(std::string_view key) const noexcept {
  if (kind() != Kind::Object) return {};
  const auto& nodes = doc_->b_.nodes;
  const std::uint32_t end = nodes[idx_].next;
  for (std::uint32_t k = idx_ + 1; k != end; k = nodes[k + 1].next) {
    // Most names differ in length: those are passed over without their text.
    const auto& name = nodes[k];
    if (name.b == key.size() && !(name.flags & Document::kShadowed) && doc_->StringAt(name) == key) {
      return Value(doc_, k + 1);
    }
  }
  return {};
}

std::string_view Value::Raw() const noexcept {
  if (!doc_) return {};
  const auto& nd = doc_->b_.nodes[idx_];
  return std::string_view(doc_->b_.text).substr(nd.begin, nd.end - nd.begin);
}

Value::MemberIterator::MemberIterator(const Document* d, std::uint32_t idx, std::uint32_t end) noexcept
    : doc_(d), idx_(idx), end_(end) {
  SkipShadowed();
}

void Value::MemberIterator::SkipShadowed() noexcept {
  while (idx_ != end_ && (doc_->b_.nodes[idx_].flags & Document::kShadowed)) idx_ = doc_->b_.nodes[idx_ + 1].next;
}

Member Value::MemberIterator::operator*() const noexcept {
  return Member{doc_->StringAt(doc_->b_.nodes[idx_]), Value(doc_, idx_ + 1)};
}

Value::MemberIterator& Value::MemberIterator::operator++() noexcept {
  idx_ = doc_->b_.nodes[idx_ + 1].next;
  SkipShadowed();
  return *this;
}

Value::ElementIterator& Value::ElementIterator::operator++() noexcept {
  idx_ = doc_->b_.nodes[idx_].next;
  return *this;
}

Value::Range<Value::MemberIterator> Value::Members() const noexcept {
  if (kind() != Kind::Object) return {MemberIterator(nullptr, 0, 0), MemberIterator(nullptr, 0, 0)};
  const std::uint32_t end = doc_->b_.nodes[idx_].next;
  return {MemberIterator(doc_, idx_ + 1, end), MemberIterator(doc_, end, end)};
}

Value::Range<Value::ElementIterator> Value::Elements() const noexcept {
  if (kind() != Kind::Array) return {ElementIterator(nullptr, 0), ElementIterator(nullptr, 0)};
  return {ElementIterator(doc_, idx_ + 1), ElementIterator(doc_, doc_->b_.nodes[idx_].next)};
}

}  // namespace qv::json
