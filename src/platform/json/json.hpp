// A JSON document model for bodies the gateway relays.
//
// A Document owns the text it was parsed from and a flat array of nodes
// describing it; a Value is a cheap handle to one node. Nothing is rebuilt
// from a parsed body: every value keeps its source span, so a member can be
// written back byte for byte (member order, spacing inside the value and
// each number's exact text all survive), and numbers are kept as their
// source text. Documents are immutable once parsed; new JSON is produced
// with a Writer.
//
// Every request parses at least one body, so documents are cheap to make:
// a text handed over as a std::string&& is taken, not copied, and the
// buffers of a destroyed document go to a small per-thread store that the
// next new document on that thread starts from. A long-lived Document
// reused with Reset parses repeated small bodies without allocating.
//
// Rules worth knowing:
// - Parsing is strict RFC 8259: one value, optional surrounding whitespace,
//   nesting at most kMaxDepth. A \u escape of an unpaired surrogate decodes
//   to U+FFFD. Strings must be UTF-8, unless the document is parsed with
//   Utf8::Repair, which reads each byte that is not part of a valid UTF-8
//   sequence as U+FFFD (as Go's decoder does).
// - A member name repeated inside one object keeps only its last occurrence
//   (its value and its position); the earlier ones are invisible to lookups,
//   iteration, Write and the member count. Raw() of the object still shows
//   the source as it came.
// - A Value points into its Document: moving, re-parsing or destroying the
//   Document invalidates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::json {

inline constexpr int kMaxDepth = 1000;

enum class Kind : std::uint8_t { Absent, Null, Bool, Number, String, Array, Object };

// How a document's numbers read when code asks for integers (see
// catalog's intField): exact source text (client bodies), or values that
// stand for 64-bit floats (answers decoded as generic objects).
enum class Numbers : std::uint8_t { Exact, Float };

// What string bytes that are not UTF-8 do to a parse: fail it (client
// bodies), or read as U+FFFD, one per bad byte (upstream answers: one
// broken character must not lose a whole answer or event).
enum class Utf8 : std::uint8_t { Strict, Repair };

class Document;
struct Member;

class Value {
public:
  Value() = default;

  Kind kind() const noexcept;
  explicit operator bool() const noexcept { return doc_ != nullptr; }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  bool IsBool() const noexcept { return kind() == Kind::Bool; }
  bool IsNumber() const noexcept { return kind() == Kind::Number; }
  bool IsString() const noexcept { return kind() == Kind::String; }
  bool IsArray() const noexcept { return kind() == Kind::Array; }
  bool IsObject() const noexcept { return kind() == Kind::Object; }

  // False unless a boolean true.
  bool GetBool() const noexcept;
  // The decoded text of a string; "" for any other kind.
  std::string_view GetString() const noexcept;
  // A number's exact source text; "" for any other kind.
  std::string_view NumberText() const noexcept;
  // A number as the nearest double (an overflow gives ±inf); none for any
  // other kind.
  std::optional<double> GetDouble() const noexcept;

  // Elements of an array or live members of an object; 0 otherwise.
  std::size_t size() const noexcept;
  // An array element, or an absent value.
  Value operator[](std::size_t i) const noexcept;
  // An object member, or an absent value.
  Value Find(std::string_view key) const noexcept;

  // The value's source text, exactly as parsed.
  std::string_view Raw() const noexcept;

  const Document* document() const noexcept { return doc_; }

  class MemberIterator {
  public:
    Member operator*() const noexcept;
    MemberIterator& operator++() noexcept;
    bool operator==(const MemberIterator& o) const noexcept { return idx_ == o.idx_; }

  private:
    friend class Value;
    MemberIterator(const Document* d, std::uint32_t idx, std::uint32_t end) noexcept;
    void SkipShadowed() noexcept;
    const Document* doc_;
    std::uint32_t idx_;  // key node of the current member
    std::uint32_t end_;  // the node after the object
  };

  class ElementIterator {
  public:
    Value operator*() const noexcept { return Value(doc_, idx_); }
    ElementIterator& operator++() noexcept;
    bool operator==(const ElementIterator& o) const noexcept { return idx_ == o.idx_; }

  private:
    friend class Value;
    ElementIterator(const Document* d, std::uint32_t idx) noexcept : doc_(d), idx_(idx) {}
    const Document* doc_;
    std::uint32_t idx_;
  };

  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };

  // Members of an object (empty for other kinds), in document order.
  Range<MemberIterator> Members() const noexcept;
  // Elements of an array (empty for other kinds).
  Range<ElementIterator> Elements() const noexcept;

private:
  friend class Document;
  Value(const Document* d, std::uint32_t idx) noexcept : doc_(d), idx_(idx) {}
  const Document* doc_ = nullptr;
  std::uint32_t idx_ = 0;
};

// One object member as iteration yields it.
struct Member {
  std::string_view key;
  Value value;
};

class Document {
public:
  Document() = default;
  Document(const Document&) = default;
  Document(Document&&) noexcept = default;
  Document& operator=(const Document&) = default;
  Document& operator=(Document&&) noexcept = default;
  // Gives the buffers to this thread's store for the next new document.
  ~Document();

  // Parses text into a new document: a copy of a view, or the string itself
  // when it is handed over.
  static Result<Document> Parse(std::string_view text, Numbers numbers = Numbers::Exact, Utf8 utf8 = Utf8::Strict);
  static Result<Document> Parse(std::string&& text, Numbers numbers = Numbers::Exact, Utf8 utf8 = Utf8::Strict);
  static Result<Document> Parse(const char* text, Numbers numbers = Numbers::Exact, Utf8 utf8 = Utf8::Strict) {
    return Parse(std::string_view(text), numbers, utf8);
  }

  // Parses text into this document, reusing its buffers (buffers grown
  // past 1 MiB are released when a much smaller text comes). On failure the
  // document is left empty.
  Result<void> Reset(std::string_view text, Numbers numbers = Numbers::Exact, Utf8 utf8 = Utf8::Strict);
  Result<void> Reset(std::string&& text, Numbers numbers = Numbers::Exact, Utf8 utf8 = Utf8::Strict);
  Result<void> Reset(const char* text, Numbers numbers = Numbers::Exact, Utf8 utf8 = Utf8::Strict) {
    return Reset(std::string_view(text), numbers, utf8);
  }

  // The top-level value; absent for an empty document.
  Value Root() const noexcept { return b_.nodes.empty() ? Value() : Value(this, 0); }
  Numbers numbers() const noexcept { return numbers_; }
  const std::string& Text() const noexcept { return b_.text; }

private:
  friend class Value;
  friend class Parser;
  struct Node {
    Kind kind;
    std::uint8_t flags;
    std::uint32_t next;   // index of the node after this subtree
    std::uint32_t begin;  // source span
    std::uint32_t end;
    std::uint32_t a;  // string: offset of the text; container: live count; bool: value
    std::uint32_t b;  // string: length of the text
  };
  static constexpr std::uint8_t kShadowed = 1;  // on a key node: a later member has its name
  static constexpr std::uint8_t kDecoded = 2;   // on a string node: text lives in scratch

  struct Buffers {
    std::string text;
    std::string scratch;  // decoded strings
    std::vector<Node> nodes;
  };

  std::string_view StringAt(const Node& n) const noexcept {
    return (n.flags & kDecoded) ? std::string_view(b_.scratch).substr(n.a, n.b)
                                : std::string_view(b_.text).substr(n.a, n.b);
  }
  // Prepares the buffers for a text of the given size (already in place
  // when it was handed over).
  void Prepare(std::size_t size, Numbers numbers, Utf8 utf8, bool text_given);
  Result<void> Run();

  Buffers b_;
  Numbers numbers_ = Numbers::Exact;
  Utf8 utf8_ = Utf8::Strict;
};

struct WriteOptions {
  // Write <, > and & as \u003c, \u003e, \u0026 (the default of the
  // standard encoders this system's peers were built against). U+2028 and
  // U+2029 are escaped in every mode.
  bool escape_html = true;
  // Write the members of every object in ascending byte order of their
  // names instead of document order.
  bool sort_keys = false;
};

// Appends compact JSON to a string. Commas and colons are placed by the
// writer; the caller only has to nest Begin/End calls correctly.
class Writer {
public:
  explicit Writer(std::string& out, WriteOptions opts = {}) : out_(out), opts_(opts) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(std::int64_t v);
  // A double in the shortest form that reads back to the same value, as
  // Go's encoding/json writes it. NaN and infinities cannot be written:
  // they mark the writer as failed (see error()).
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Text that is already one valid JSON value, copied as it stands.
  void RawValue(std::string_view json);
  // A document value, re-encoded compactly with this writer's options.
  void Write(Value v);

  // The first failure, if any.
  const std::optional<Error>& error() const noexcept { return error_; }

private:
  void Separate();
  void WriteMember(std::string_view key, Value v);
  std::string& out_;
  WriteOptions opts_;
  bool need_comma_ = false;
  std::optional<Error> error_;
};

// Appends s as a JSON string literal (quotes included).
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// A document value as compact JSON text.
std::string Encode(Value v, WriteOptions opts = {});

// A double as Go's encoding/json writes it: shortest round-trip digits,
// plain form unless the magnitude is below 1e-6 or at least 1e21, then
// exponent form without a leading zero in a negative exponent ("1e-7",
// "1e+21").
// NaN and infinities give none.
std::optional<std::string> FormatFloat(double v);

}  // namespace qv::json
