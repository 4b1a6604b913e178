// The HTML builder every page is written with.
//
// Output goes straight into one std::string owned by the caller; no node
// objects and no intermediate strings are built. Safety comes from the
// types rather than from care at each call:
//
//  - tag and attribute names are `Name`s, which only string literals make;
//  - text and attribute values are escaped on the way out (& ' < > ");
//  - href and action values pass the URL sanitiser unless they arrive as a
//    `SafeURL`, the mark that a URL was checked already (or is trusted);
//  - data placed into script goes through `jsQuote` / `Html::js`, a JSON
//    string literal that never holds a raw <, > or &;
//  - unescaped markup is written only as `Raw`: a literal in the source, or
//    a runtime text named `Raw::Trusted` at the place that vouches for it.
//
//   std::string out;
//   Html h(out);
//   h.el("a", {{"href", link}, {"class", Cx{"btn", extra}}}, [&] {
//     h.text(label);
//   });
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv::views {

namespace detail {
// Called only during constant evaluation for a bad name, so the build fails.
void InvalidNameInSource();
// The same for a constant text holding a character that must be escaped.
void EscapedCharInLiteral();
// Whether s holds one of the five characters that text and attribute values
// escape: & ' < > ".
constexpr bool HoldsEscaped(std::string_view s) noexcept {
  for (const char c : s) {
    if (c == '&' || c == '\'' || c == '<' || c == '>' || c == '"') return true;
  }
  return false;
}
}  // namespace detail

// A tag or attribute name. Only a string literal makes one, so no name is
// ever taken from data. Letters, digits and - _ : @ . are allowed (the
// front-end attributes use the last three: "@click", ":class", "x-on:x.y").
class Name {
public:
  template <std::size_t N>
  consteval Name(const char (&s)[N]) : v_(s, N - 1) {  // NOLINT(google-explicit-constructor)
    if (N < 2) detail::InvalidNameInSource();
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = s[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == ':' || c == '@' || c == '.';
      if (!ok) detail::InvalidNameInSource();
    }
  }
  constexpr std::string_view view() const noexcept { return v_; }
  // Whether values of this attribute are links that the sanitiser checks.
  constexpr bool url() const noexcept { return v_ == "href" || v_ == "action"; }

private:
  // Nothing but the text: at sixteen bytes a name is passed in registers.
  std::string_view v_;
};

// Markup written as it stands. A literal converts implicitly; text built at
// run time must be named with Trusted by the code that knows it is markup.
class Raw {
public:
  template <std::size_t N>
  consteval Raw(const char (&s)[N]) : v_(s, N - 1) {}  // NOLINT(google-explicit-constructor)
  static constexpr Raw Trusted(std::string_view html) noexcept { return Raw(html, 0); }
  constexpr std::string_view view() const noexcept { return v_; }

private:
  constexpr Raw(std::string_view v, int) noexcept : v_(v) {}
  std::string_view v_;
};

// Constant text that needs no escaping: a string literal checked when the
// program is compiled to hold none of & ' < > ". An attribute value given as
// a Lit is copied as it stands, without the scan for those characters (the
// class lists of format.hpp are Lits). Only a literal makes one.
class Lit {
public:
  template <std::size_t N>
  consteval Lit(const char (&s)[N]) : v_(s, N - 1) {  // NOLINT(google-explicit-constructor)
    if (detail::HoldsEscaped(v_)) detail::EscapedCharInLiteral();
  }
  constexpr std::string_view view() const noexcept { return v_; }
  constexpr operator std::string_view() const noexcept { return v_; }  // NOLINT(google-explicit-constructor)
  constexpr const char* data() const noexcept { return v_.data(); }
  constexpr std::size_t size() const noexcept { return v_.size(); }
  constexpr bool empty() const noexcept { return v_.empty(); }
  friend constexpr bool operator==(Lit a, std::string_view b) noexcept { return a.v_ == b; }

private:
  std::string_view v_;
};

// The link put in place of a URL whose scheme is not allowed.
inline constexpr std::string_view kInvalidURL = "about:invalid#blocked";

// The URL itself when it is relative or its scheme is http, https, mailto,
// tel, ftp or ftps (any letter case), else kInvalidURL. The scheme is the
// text before the first ":" when no "/" comes before that colon.
std::string_view SanitizeURL(std::string_view url) noexcept;

// A URL that needs no further check: the sanitiser's result (`u`) or a
// value the caller vouches for (`Trusted`). It owns its text, so it may be
// kept and passed around freely.
class SafeURL {
public:
  SafeURL() = default;
  static SafeURL Trusted(std::string url) { return SafeURL(std::move(url)); }
  const std::string& str() const noexcept { return v_; }
  bool operator==(const SafeURL&) const = default;

private:
  explicit SafeURL(std::string v) : v_(std::move(v)) {}
  std::string v_;
};

// The URL through the sanitiser, marked safe.
SafeURL u(std::string_view url);

// The text as a JSON string literal, quotes included, that is safe inside
// HTML and inside script: " and \ escaped with a backslash, control
// characters escaped, <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string jsQuote(std::string_view s);
void AppendJSString(std::string& out, std::string_view s);

// Appends s with & ' < > " as character references.
void AppendEscaped(std::string& out, std::string_view s);

// Class joining: the parts in order, separated by one blank; empty parts add
// nothing. Cx{"a", "", "b"} is "a b".
struct Cx {
  Cx(std::initializer_list<std::string_view> p) noexcept : parts(p) {}
  std::initializer_list<std::string_view> parts;
};

// Plain concatenation of the parts, without separators: Cat{"#", id}.
struct Cat {
  Cat(std::initializer_list<std::string_view> p) noexcept : parts(p) {}
  std::initializer_list<std::string_view> parts;
};

// One attribute of an element. Values are escaped when written; a bool
// value writes the bare name when true and nothing when false.
class Attr {
public:
  enum class Kind : std::uint8_t { Text, Safe, Flag, Join, Concat, Plain };

  Attr(Name n, std::string_view v) noexcept : p_{n, v, {}, Kind::Text, false, n.url()} {}
  Attr(Name n, const char* v) noexcept : Attr(n, std::string_view(v)) {}
  Attr(Name n, const std::string& v) noexcept : Attr(n, std::string_view(v)) {}
  // A link still passes the sanitiser; any other constant is copied as is.
  Attr(Name n, Lit v) noexcept : p_{n, v.view(), {}, n.url() ? Kind::Text : Kind::Plain, false, n.url()} {}
  Attr(Name n, const SafeURL& v) noexcept : p_{n, v.str(), {}, Kind::Safe, false, n.url()} {}
  Attr(Name n, Cx c) noexcept : p_{n, {}, c.parts, Kind::Join, false, n.url()} {}
  Attr(Name n, Cat c) noexcept : p_{n, {}, c.parts, Kind::Concat, false, n.url()} {}
  // Only a real bool: a pointer or number must not turn into a flag.
  template <class B>
    requires std::same_as<B, bool>
  Attr(Name n, B on) noexcept : p_{n, {}, {}, Kind::Flag, on, false} {}

  void WriteTo(std::string& out) const;

  // What the writer reads.
  struct Parts {
    Name name;
    std::string_view text;
    std::initializer_list<std::string_view> parts;
    Kind kind;
    bool on;
    // name.url(), found where the name is a constant.
    bool url;
  };
  const Parts& parts() const noexcept { return p_; }

private:
  Parts p_;
};

using Attrs = std::initializer_list<Attr>;

// The children of a component: any callable taking nothing, held by
// reference for the duration of the call that receives it.
class Children {
public:
  Children() = default;
  template <class F>
    requires(std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, Children>)
  Children(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o) { (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
  void operator()() const {
    if (call_ != nullptr) call_(obj_);
  }
  explicit operator bool() const noexcept { return call_ != nullptr; }

private:
  void* obj_ = nullptr;
  void (*call_)(void*) = nullptr;
};

// A start tag put together once and written many times: the rows and cells
// of a table. Its attributes are written when the Tag is made, escaped and
// checked exactly as open() writes them; each use copies the finished
// bytes. Keep Tags that live long (a function's static) to values that do
// not change.
class Tag {
public:
  explicit Tag(Name tag, Attrs attrs = {});
  Name name() const noexcept { return name_; }
  // "<tag attrs>".
  std::string_view start() const noexcept { return start_; }

private:
  Name name_;
  std::string start_;
};

// The writer. It is a handle on the caller's buffer and cheap to copy.
class Html {
public:
  explicit Html(std::string& out) noexcept : out_(&out) {}
  std::string& buffer() const noexcept { return *out_; }

  // Escaped text.
  void text(std::string_view s) const { AppendEscaped(*out_, s); }
  // A whole number as decimal text.
  void num(std::int64_t n) const;
  // Trusted markup.
  void raw(Raw r) const { out_->append(r.view()); }
  // The text as a JSON string literal (see jsQuote), for script content.
  void js(std::string_view s) const { AppendJSString(*out_, s); }

  // <tag attrs>
  void open(Name tag, Attrs attrs = {}) const;
  // </tag>
  void close(Name tag) const;
  // <tag attrs> without a closing tag (input, img, meta, link, br).
  void leaf(Name tag, Attrs attrs = {}) const { open(tag, attrs); }

  // <tag attrs>children</tag>
  template <class F>
    requires std::invocable<F&>
  void el(Name tag, Attrs attrs, F&& children) const {
    open(tag, attrs);
    children();
    close(tag);
  }
  // <tag attrs>escaped text</tag>
  void el(Name tag, Attrs attrs, std::string_view s) const;
  void el(Name tag, Attrs attrs, const char* s) const { el(tag, attrs, std::string_view(s)); }
  void el(Name tag, Attrs attrs, const std::string& s) const { el(tag, attrs, std::string_view(s)); }
  // <tag attrs></tag>
  void el(Name tag, Attrs attrs = {}) const {
    open(tag, attrs);
    close(tag);
  }

  // The same with a Tag made beforehand.
  void open(const Tag& tag) const;
  void close(const Tag& tag) const { close(tag.name()); }
  template <class F>
    requires std::invocable<F&>
  void el(const Tag& tag, F&& children) const {
    open(tag);
    children();
    close(tag.name());
  }
  void el(const Tag& tag, std::string_view s) const;

private:
  std::string* out_;
};

}  // namespace qv::views
