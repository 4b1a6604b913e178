#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/json/json.hpp"
#include "platform/json/utf8.hpp"

namespace qv::json {
namespace {

// True when none of the 8 bytes at p ends a plain run of string text: no
// quote, backslash, control character or non-ASCII byte.
inline bool PlainWord(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
  const std::uint64_t hits = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                             ((backslash - kOnes) & ~backslash) | v;
  return (hits & kHigh) == 0;
}

}  // namespace

// Recursive descent over the text of a Document, appending nodes in
// document order. Strings without escapes are referenced in place; escaped
// ones are decoded into the scratch buffer, which is reserved to the size
// of the text first so that views into it stay valid during the parse.
class Parser {
public:
  Parser(Document& d) : d_(d), s_(d.text_.data()), n_(d.text_.size()) {}

  Result<void> Run() {
    SkipSpace();
    if (!ParseValue(0)) return Fail(std::move(*err_));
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

  std::uint32_t Push(Kind k) {
    d_.nodes_.push_back(Node{k, 0, 0, static_cast<std::uint32_t>(pos_), 0, 0, 0});
    return static_cast<std::uint32_t>(d_.nodes_.size() - 1);
  }
  void Close(std::uint32_t idx) {
    Node& nd = d_.nodes_[idx];
    nd.end = static_cast<std::uint32_t>(pos_);
    nd.next = static_cast<std::uint32_t>(d_.nodes_.size());
  }

  bool Literal(std::string_view word, Kind k, std::uint32_t val) {
    if (n_ - pos_ < word.size() || std::string_view(s_ + pos_, word.size()) != word) return Bad("invalid literal");
    const std::uint32_t idx = Push(k);
    d_.nodes_[idx].a = val;
    pos_ += word.size();
    Close(idx);
    return true;
  }

  bool ParseValue(int depth) {
    if (pos_ >= n_) return Bad("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return ParseObject(depth + 1);
      case '[': return ParseArray(depth + 1);
      case '"': return ParseString().has_value();
      case 't': return Literal("true", Kind::Bool, 1);
      case 'f': return Literal("false", Kind::Bool, 0);
      case 'n': return Literal("null", Kind::Null, 0);
      default: return ParseNumber();
    }
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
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

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(std::uint32_t& out) {
    if (n_ - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(s_[pos_ + i]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }
  static void AppendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::size_t UTF8Length() const { return detail::SequenceLength(std::string_view(s_, n_), pos_); }

  // Parses a string at pos_ into a new node and returns its index.
  std::optional<std::uint32_t> ParseString() {
    const std::uint32_t idx = Push(Kind::String);
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    // Fast path: no escapes.
    while (pos_ + 8 <= n_ && PlainWord(s_ + pos_)) pos_ += 8;
    while (pos_ < n_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        Node& nd = d_.nodes_[idx];
        nd.a = static_cast<std::uint32_t>(start);
        nd.b = static_cast<std::uint32_t>(pos_ - start);
        ++pos_;
        Close(idx);
        return idx;
      }
      if (c == '\\') break;
      if (c < 0x20) {
        Bad("control character in string");
        return std::nullopt;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t len = UTF8Length();
      if (len == 0) {
        Bad("invalid UTF-8 in string");
        return std::nullopt;
      }
      pos_ += len;
    }
    if (pos_ >= n_) {
      Bad("unterminated string");
      return std::nullopt;
    }
    // Slow path: decode into scratch.
    std::string& out = d_.scratch_;
    const std::size_t out_start = out.size();
    out.append(s_ + start, pos_ - start);
    while (pos_ < n_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        Node& nd = d_.nodes_[idx];
        nd.flags |= Document::kDecoded;
        nd.a = static_cast<std::uint32_t>(out_start);
        nd.b = static_cast<std::uint32_t>(out.size() - out_start);
        ++pos_;
        Close(idx);
        return idx;
      }
      if (c < 0x20) {
        Bad("control character in string");
        return std::nullopt;
      }
      if (c >= 0x80) {
        const std::size_t len = UTF8Length();
        if (len == 0) {
          Bad("invalid UTF-8 in string");
          return std::nullopt;
        }
        out.append(s_ + pos_, len);
        pos_ += len;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= n_) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!Hex4(cp)) {
            Bad("invalid \\u escape");
            return std::nullopt;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only when a low one follows.
            std::uint32_t lo;
            const std::size_t save = pos_;
            if (n_ - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && (pos_ += 2, Hex4(lo)) &&
                lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          Bad("invalid escape in string");
          return std::nullopt;
      }
    }
    Bad("unterminated string");
    return std::nullopt;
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
    d_.nodes_[idx].a = count;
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
    std::unordered_map<std::string_view, std::uint32_t> seen;
    for (;;) {
      SkipSpace();
      if (pos_ >= n_ || s_[pos_] != '"') return Bad("expected member name");
      const auto key = ParseString();
      if (!key) return false;
      const std::string_view name = d_.StringAt(d_.nodes_[*key]);
      std::optional<std::uint32_t> earlier;
      if (total < kScanLimit) {
        for (std::uint32_t k = idx + 1; k != *key; k = d_.nodes_[d_.nodes_[k].next].next) {
          const Node& other = d_.nodes_[k];
          // Most names differ in length; compare text only when they do not.
          if (other.b == name.size() && !(other.flags & Document::kShadowed) && d_.StringAt(other) == name) {
            earlier = k;
            break;
          }
        }
      } else {
        if (total == kScanLimit) {
          for (std::uint32_t k = idx + 1; k != *key; k = d_.nodes_[d_.nodes_[k].next].next) {
            if (!(d_.nodes_[k].flags & Document::kShadowed)) seen[d_.StringAt(d_.nodes_[k])] = k;
          }
        }
        auto [it, fresh] = seen.try_emplace(name, *key);
        if (!fresh) {
          earlier = it->second;
          it->second = *key;
        }
      }
      if (earlier) {
        d_.nodes_[*earlier].flags |= Document::kShadowed;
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
    d_.nodes_[idx].a = live;
    Close(idx);
    return true;
  }

  Document& d_;
  const char* s_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::optional<Error> err_;
};

Result<Document> Document::Parse(std::string_view text, Numbers numbers) {
  Document d;
  if (auto r = d.Reset(text, numbers); !r) return Fail(std::move(r.error()));
  return d;
}

Result<void> Document::Reset(std::string_view text, Numbers numbers) {
  // A document kept for reuse should not hold on to the buffers of one
  // unusually large text once the texts are small again.
  constexpr std::size_t kKeep = 1 << 20;
  if (text_.capacity() > kKeep && text.size() < kKeep / 4) *this = Document();
  nodes_.clear();
  scratch_.clear();
  numbers_ = numbers;
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    text_.clear();
    return Fail("json: document too large");
  }
  text_.assign(text);
  scratch_.reserve(text.size());
  Parser p(*this);
  auto r = p.Run();
  if (!r) {
    nodes_.clear();
    scratch_.clear();
    text_.clear();
  }
  return r;
}

Kind Value::kind() const noexcept { return doc_ ? doc_->nodes_[idx_].kind : Kind::Absent; }

bool Value::GetBool() const noexcept { return kind() == Kind::Bool && doc_->nodes_[idx_].a != 0; }

std::string_view Value::GetString() const noexcept {
  if (kind() != Kind::String) return {};
  return doc_->StringAt(doc_->nodes_[idx_]);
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
  return (k == Kind::Array || k == Kind::Object) ? doc_->nodes_[idx_].a : 0;
}

Value Value::operator[](std::size_t i) const noexcept {
  if (kind() != Kind::Array || i >= doc_->nodes_[idx_].a) return {};
  std::uint32_t k = idx_ + 1;
  for (std::size_t j = 0; j < i; ++j) k = doc_->nodes_[k].next;
  return Value(doc_, k);
}

Value Value::Find(std::string_view key) const noexcept {
  if (kind() != Kind::Object) return {};
  const auto& nodes = doc_->nodes_;
  const std::uint32_t end = nodes[idx_].next;
  for (std::uint32_t k = idx_ + 1; k != end; k = nodes[k + 1].next) {
    if (!(nodes[k].flags & Document::kShadowed) && doc_->StringAt(nodes[k]) == key) return Value(doc_, k + 1);
  }
  return {};
}

std::string_view Value::Raw() const noexcept {
  if (!doc_) return {};
  const auto& nd = doc_->nodes_[idx_];
  return std::string_view(doc_->text_).substr(nd.begin, nd.end - nd.begin);
}

Value::MemberIterator::MemberIterator(const Document* d, std::uint32_t idx, std::uint32_t end) noexcept
    : doc_(d), idx_(idx), end_(end) {
  SkipShadowed();
}

void Value::MemberIterator::SkipShadowed() noexcept {
  while (idx_ != end_ && (doc_->nodes_[idx_].flags & Document::kShadowed)) idx_ = doc_->nodes_[idx_ + 1].next;
}

Member Value::MemberIterator::operator*() const noexcept {
  return Member{doc_->StringAt(doc_->nodes_[idx_]), Value(doc_, idx_ + 1)};
}

Value::MemberIterator& Value::MemberIterator::operator++() noexcept {
  idx_ = doc_->nodes_[idx_ + 1].next;
  SkipShadowed();
  return *this;
}

Value::ElementIterator& Value::ElementIterator::operator++() noexcept {
  idx_ = doc_->nodes_[idx_].next;
  return *this;
}

Value::Range<Value::MemberIterator> Value::Members() const noexcept {
  if (kind() != Kind::Object) return {MemberIterator(nullptr, 0, 0), MemberIterator(nullptr, 0, 0)};
  const std::uint32_t end = doc_->nodes_[idx_].next;
  return {MemberIterator(doc_, idx_ + 1, end), MemberIterator(doc_, end, end)};
}

Value::Range<Value::ElementIterator> Value::Elements() const noexcept {
  if (kind() != Kind::Array) return {ElementIterator(nullptr, 0), ElementIterator(nullptr, 0)};
  return {ElementIterator(doc_, idx_ + 1), ElementIterator(doc_, doc_->nodes_[idx_].next)};
}

}  // namespace qv::json
