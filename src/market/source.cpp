/*
 * Decodes a price list from JSON as its bytes arrive and writes the cached form back.
 * SourceDecoder hands each piece to a Boost.JSON push parser, whose Handler follows the nesting on
 * a stack of frames and lets each key choose the slot its value fills. Finished entries collect in
 * the handler up to a limit, while a counter goes on past it. Pieces must be written in order,
 * then Finish called to learn whether the text was complete and to take the entries. The first
 * error from Write is kept and returned by later calls.
 */
#include "market/source.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>

#include "platform/json/json.hpp"

namespace qv::market {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Where the decoder stands: one frame per open array or object.
enum class Frame {
  Root,     // the answer's top-level object
  Data,     // the array of entries
  Entry,    // one entry object
  Pricing,  // an entry's "pricing" object
  Skip,     // anything else, read and dropped
};

// What the value after the current key fills.
enum class Slot { None, Data, ID, Name, Slug, Pricing, Prompt, Completion };

// Longest key worth remembering; every key read is shorter.
constexpr std::size_t kKeyCap = 16;

// Receives the parser's events. Each container that opens pushes one frame and each that closes
// pops one; on_key sets slot, and the value that follows takes it. A callback that returns false
// with ec set stops the parser.
struct Handler {
  // The parser reads these four limits from its handler. They are lifted because the handler
  // itself bounds what it keeps: entries by max_entries, keys by kKeyCap.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Handler(SourceDecoder::Shape shape, std::size_t max_entries) : shape(shape), max_entries(max_entries) {}

  SourceDecoder::Shape shape;
  std::size_t max_entries;
  std::vector<Model> entries;
  // Counts entries beyond max_entries too: with a limit of 2 and a list of 3, seen is 3 and
  // entries holds 2.
  std::size_t seen = 0;
  std::string failure;  // why the text was refused, when it was

  std::vector<Frame> frames;
  Slot slot = Slot::None;
  bool data_done = false;  // a second "data" member is ignored
  std::string key;
  bool key_long = false;
  std::string text;  // the string being read into slot
  Model entry;

  // The parser needs an error code to stop, and syntax merely fills that part; the reason shown to
  // the caller is failure, which errorOf prefers.
  bool fail(std::string why, error_code& ec) {
    failure = std::move(why);
    ec = bj::error::syntax;
    return false;
  }

  Frame top() const noexcept { return frames.back(); }

  // Takes the slot of the value that starts now.
  Slot take() noexcept { return std::exchange(slot, Slot::None); }

  // An element of the entries' array that is not an object: an entry
  // nobody can link, kept so the list's count stays true.
  void emptyEntry() {
    // seen rises whether or not the entry is kept, as the comparison uses its value before the
    // increment.
    if (seen++ < max_entries) entries.emplace_back();
  }

  bool begin(bool object, error_code& ec) {
    // Taken before anything else, so the slot cannot reach a value nested inside this container.
    const Slot s = take();
    if (frames.empty()) {
      if (shape == SourceDecoder::Shape::Answer) {
        if (!object) return fail("jawaban bukan objek JSON", ec);
        frames.push_back(Frame::Root);
      } else {
        if (object) return fail("cache bukan larik JSON", ec);
        frames.push_back(Frame::Data);
      }
      return true;
    }
    switch (top()) {
      case Frame::Root:
        if (s == Slot::Data) {
          if (object) return fail("anggota \"data\" bukan larik", ec);
          // Set when the array opens, so slotOf gives any later "data" key no slot and its value
          // is skipped.
          data_done = true;
          frames.push_back(Frame::Data);
          return true;
        }
        break;
      case Frame::Data:
        if (object) {
          // Starts from an empty entry, so a member missing here does not keep the text of the
          // entry before.
          entry = Model{};
          frames.push_back(Frame::Entry);
          return true;
        }
        emptyEntry();
        break;
      case Frame::Entry:
        if (s == Slot::Pricing && object) {
          // A repeated "pricing" replaces the earlier one whole; prices of the two are not mixed.
          entry.Pricing = Pricing{};
          frames.push_back(Frame::Pricing);
          return true;
        }
        if (s == Slot::Pricing) entry.Pricing = Pricing{};
        break;
      case Frame::Pricing:
      case Frame::Skip:
        break;
    }
    // Unwanted containers get a frame as well, including those nested in a skipped one, so that
    // end() pops exactly what begin() pushed.
    frames.push_back(Frame::Skip);
    return true;
  }

  bool end() {
    const Frame f = top();
    frames.pop_back();
    // An entry is counted when its object closes. The frame test comes first, so closing a pricing
    // or skipped container leaves seen alone.
    if (f == Frame::Entry && seen++ < max_entries) entries.push_back(std::move(entry));
    slot = Slot::None;
    return true;
  }

  // A value that is not a container. A string fills its slot; any other
  // value leaves the slot's field empty.
  bool scalar(bool is_null, error_code& ec, const std::string* str = nullptr) {
    const Slot s = take();
    if (frames.empty()) {
      // A null answer is a list without entries; any other bare value is
      // no list at all.
      if (is_null) return true;
      return fail(shape == SourceDecoder::Shape::Answer ? "jawaban bukan objek JSON" : "cache bukan larik JSON", ec);
    }
    switch (top()) {
      case Frame::Root:
        // A null "data" passes as a list without entries; any other bare value there refuses the
        // whole text.
        if (s == Slot::Data && !is_null) return fail("anggota \"data\" bukan larik", ec);
        if (s == Slot::Data) data_done = true;
        return true;
      case Frame::Data:
        emptyEntry();
        return true;
      case Frame::Entry: {
        std::string* field = s == Slot::ID ? &entry.ID : s == Slot::Name ? &entry.Name
                           : s == Slot::Slug ? &entry.CanonicalSlug : nullptr;
        // Writes even when the value is no string: in an entry with "id" twice the last one
        // counts, and if that is a number the id ends up empty.
        if (field != nullptr) *field = str ? *str : std::string();
        if (s == Slot::Pricing) entry.Pricing = Pricing{};
        return true;
      }
      case Frame::Pricing: {
        std::string* field = s == Slot::Prompt ? &entry.Pricing.Prompt
                           : s == Slot::Completion ? &entry.Pricing.Completion : nullptr;
        if (field != nullptr) *field = str ? *str : std::string();
        return true;
      }
      case Frame::Skip:
        return true;
    }
    return true;
  }

  // The same key means different things by frame: "id" has a slot directly inside an entry, but
  // none inside a skipped object, so nested members cannot overwrite the entry's own.
  Slot slotOf(std::string_view k) const noexcept {
    if (frames.empty()) return Slot::None;
    switch (top()) {
      case Frame::Root:
        return k == "data" && !data_done ? Slot::Data : Slot::None;
      case Frame::Entry:
        if (k == "id") return Slot::ID;
        if (k == "name") return Slot::Name;
        if (k == "canonical_slug") return Slot::Slug;
        if (k == "pricing") return Slot::Pricing;
        return Slot::None;
      case Frame::Pricing:
        if (k == "prompt") return Slot::Prompt;
        if (k == "completion") return Slot::Completion;
        return Slot::None;
      default:
        return Slot::None;
    }
  }

  // Strings are kept only where a slot wants them.
  bool wantsText() const noexcept {
    // Root's data slot is left out, since a string there is refused whatever it says.
    return slot != Slot::None && !frames.empty() && (top() == Frame::Entry || top() == Frame::Pricing);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return begin(true, ec); }
  bool on_object_end(std::size_t, error_code&) { return end(); }
  bool on_array_begin(error_code& ec) { return begin(false, ec); }
  bool on_array_end(std::size_t, error_code&) { return end(); }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    if (!key_long) {
      // "canonical_slug", the longest key read, has 14 characters. Once a key passes the cap its
      // remaining parts are dropped, and key_long keeps the stored beginning from being taken for
      // a whole key.
      if (key.size() + s.size() > kKeyCap) {
        key_long = true;
      } else {
        key.append(s);
      }
    }
    return true;
  }
  bool on_key(std::string_view s, std::size_t n, error_code& ec) {
    // The parser passes the last part of a key here and earlier parts to on_key_part, so this part
    // is added before the key is looked up.
    on_key_part(s, n, ec);
    slot = key_long ? Slot::None : slotOf(key);
    key.clear();
    key_long = false;
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    if (wantsText()) text.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t n, error_code& ec) {
    // As with keys, s is only the last part. scalar copies the joined text into its field, and
    // clearing it afterwards keeps it out of the next string.
    on_string_part(s, n, ec);
    const bool ok = scalar(false, ec, &text);
    text.clear();
    return ok;
  }

  bool on_number_part(std::string_view, error_code&) { return true; }
  // A price written as a JSON number arrives here without its text going anywhere, so it counts as
  // missing.
  bool on_int64(std::int64_t, std::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_double(double, std::string_view, error_code& ec) { return scalar(false, ec); }
  bool on_bool(bool, error_code& ec) { return scalar(false, ec); }
  bool on_null(error_code& ec) { return scalar(true, ec); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes the same keys that slotOf reads, so a decoder of shape Cache reads back what this wrote.
void appendEntry(std::string& out, const Model& m) {
  auto field = [&](std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":";
    qv::json::AppendQuoted(out, value, false);
  };
  out += '{';
  field("id", m.ID);
  out += ',';
  field("name", m.Name);
  out += ',';
  field("canonical_slug", m.CanonicalSlug);
  out += ",\"pricing\":{";
  field("prompt", m.Pricing.Prompt);
  out += ',';
  field("completion", m.Pricing.Completion);
  out += "}}";
}

}  // namespace

struct SourceDecoder::Impl {
  // Default parse options mean strict JSON, with no comments and no trailing commas. The other
  // arguments build the Handler inside the parser.
  Impl(Shape shape, std::size_t max_entries) : parser(bj::parse_options{}, shape, max_entries) {}
  bj::basic_parser<Handler> parser;
  std::optional<Error> failed;

  Error errorOf(const error_code& ec) {
    const std::string& why = parser.handler().failure;
    return Error::New(why.empty() ? ec.message() : why);
  }
};

SourceDecoder::SourceDecoder(Shape shape, std::size_t max_entries)
    : impl_(std::make_unique<Impl>(shape, max_entries)) {}
SourceDecoder::~SourceDecoder() = default;

Result<void> SourceDecoder::Write(std::string_view piece) {
  if (impl_->failed) return Fail(*impl_->failed);
  auto& p = impl_->parser;
  std::size_t used = 0;
  // Once the value is complete the parser is left alone, and later pieces are only checked for
  // white space.
  if (!p.done()) {
    error_code ec;
    // true says more text may follow, so a piece may end in the middle of a key, string or number.
    used = p.write_some(true, piece.data(), piece.size(), ec);
    if (ec) {
      impl_->failed = impl_->errorOf(ec);
      return Fail(*impl_->failed);
    }
  }
  // After the value only white space may follow.
  for (std::size_t i = used; i < piece.size(); ++i) {
    if (!isSpace(piece[i])) {
      impl_->failed = Error::New("data berlebih setelah nilai JSON");
      return Fail(*impl_->failed);
    }
  }
  return Ok();
}

Result<std::vector<Model>> SourceDecoder::Finish() {
  if (impl_->failed) return Fail(*impl_->failed);
  auto& p = impl_->parser;
  if (!p.done()) {
    // The text ended inside the value.
    error_code ec;
    // false with no bytes tells the parser that the text is over. A bare number such as 12 is
    // complete only now, so the handler may refuse it here with its own reason, which goes before
    // the general one.
    p.write_some(false, nullptr, 0, ec);
    if (ec && !p.handler().failure.empty()) return Fail(impl_->errorOf(ec));
    if (ec || !p.done()) return Fail(Error::New("JSON tidak lengkap"));
  }
  // Moves the entries out, so the list can be taken once; Seen still gives the count afterwards.
  return std::move(p.handler().entries);
}

std::size_t SourceDecoder::Seen() const noexcept { return impl_->parser.handler().seen; }

// Keeps the order of entries; an empty list gives "[]", which decodes to no entries.
std::string EncodeSource(const std::vector<Model>& entries) {
  std::string out;
  out.reserve(entries.size() * 160 + 2);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    appendEntry(out, entries[i]);
  }
  out += ']';
  return out;
}

}  // namespace qv::market
