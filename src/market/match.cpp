// The pure side of market prices: matching keys, the index of one list, and
// the rate arithmetic of links and targets.
#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "market/market.hpp"

namespace qv::market {
namespace {

const Decimal kHundred = Decimal::FromInt(100);
const Decimal kBillion = Decimal::FromInt(1000000000);
// The largest value a stored rate (numeric(18, 6)) holds.
const Decimal kMaxRate = Decimal::Parse("999999999999.999999").value();
// A link's market id is at most this many characters (code points).
constexpr std::size_t kMaxMarketIDChars = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length test comes first, so the loop reads only inside s; a run that would pass the end
// counts as no match.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The length of a version suffix at the end of s ("-20240806",
// "-2024-08-06", "-0125"); 0 when there is none. The longest form is tried
// first, as the leftmost match of the pattern would be.
std::size_t versionSuffix(std::string_view s) {
  const std::size_t n = s.size();
  // For "gpt-4o-2024-08-06" n is 17: s[6] is '-', four digits start at 7, s[11] and s[14] are '-',
  // so 11 characters go and "gpt-4o" stays. Only the digits' shape is tested, so "-9999" counts as
  // a version too.
  if (n >= 11 && s[n - 11] == '-' && digitsAt(s, n - 10, 4) && s[n - 6] == '-' && digitsAt(s, n - 5, 2) &&
      s[n - 3] == '-' && digitsAt(s, n - 2, 2)) {
    return 11;
  }
  if (n >= 9 && s[n - 9] == '-' && digitsAt(s, n - 8, 8)) return 9;
  if (n >= 5 && s[n - 5] == '-' && digitsAt(s, n - 4, 4)) return 5;
  return 0;
}

std::size_t codePoints(std::string_view s) noexcept {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte character
  // counts once.
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string_view StateLabel(std::string_view state) noexcept {
  if (state == kManual) return "Dipilih manual";
  if (state == kMatched) return "Cocok otomatis";
  if (state == kAmbiguous) return "Ambigu";
  return "Tidak cocok";
}

std::string_view StateTone(std::string_view state) noexcept {
  if (state == kManual || state == kMatched) return "success";
  if (state == kAmbiguous) return "warn";
  return "danger";
}

bool ValidMarkup(const Decimal& markup_percent) noexcept {
  return markup_percent.Sign() >= 0 && markup_percent <= kMaxMarkupPercent;
}

// The unit of a stored rate is credit, a billion to the dollar per token: "0.000003" becomes 3000.
// Six places fit the scale of the stored column.
Decimal MarketRateCredit(const Decimal& usd_per_token) { return (usd_per_token * kBillion).Round(6); }

Decimal WithMarkup(const Decimal& rate, const std::optional<Decimal>& markup_percent) {
  // No markup and a markup of 0 give the same result, still rounded to the six places that
  // HasDelta compares.
  if (!markup_percent || markup_percent->IsZero()) return rate.Round(6);
  // A rate of 3000 with a markup of 20 gives 3000 * (1 + 0.2) = 3600. Rounding waits until after
  // the multiplication.
  return (rate * (Decimal::FromInt(1) + markup_percent->Div(kHundred))).Round(6);
}

Rates pricingRates(std::string_view prompt, std::string_view completion) {
  auto read = [](std::string_view text) -> std::optional<Decimal> {
    // Text that does not parse gives no rate instead of an error, and prompt and completion are
    // read apart, so one can be missing while the other stands.
    auto d = Decimal::Parse(TrimSpace(text));
    if (!d) return std::nullopt;
    Decimal credit = MarketRateCredit(*d);
    // A price of 0 is a source's way of saying it has none (or a free
    // preview): applied, it would make the model free. Only an
    // administrator typing 0 makes a model free.
    if (credit.Sign() <= 0 || credit > kMaxRate) return std::nullopt;
    return credit;
  };
  return Rates{read(prompt), read(completion), std::nullopt};
}

std::string vendorToken(std::string_view vendor) {
  std::string out;
  // "Moonshot AI" and "moonshot-ai" both become "moonshotai". Bytes outside ASCII letters and
  // digits are dropped, so the token can come out empty.
  for (char c : lower(vendor)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::vector<std::string> vendorPrefixes(std::string_view vendor) {
  // The keys must be in the form vendorToken gives, lower-case letters and digits alone; a key
  // such as "x-ai" would not be found. The values are prefixes as the list writes them, hyphens
  // included.
  static const std::map<std::string, std::vector<std::string>, std::less<>> aliases{
      {"meta", {"meta-llama"}},
      {"xai", {"x-ai"}},
      {"zhipu", {"z-ai", "zhipuai"}},
      {"alibaba", {"qwen"}},
      {"moonshotai", {"moonshotai", "moonshot-ai"}},
      {"stabilityai", {"stability-ai"}},
      {"bfl", {"black-forest-labs"}},
  };
  const std::string token = vendorToken(vendor);
  if (token.empty()) return {};
  // The vendor's own token stands before its aliases, and Match tries them in this order: "Meta"
  // gives "meta", then "meta-llama".
  std::vector<std::string> out{token};
  if (auto it = aliases.find(token); it != aliases.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string NormalizeKey(std::string_view id) {
  // The steps build on each other: "OpenAI/GPT-4o-2024-08-06:free" is lowered, loses "openai/",
  // then ":free", and only then ends in a date that versionSuffix can see, leaving "gpt-4o".
  std::string s = lower(TrimSpace(id));
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
  constexpr std::string_view latest = "-latest";
  std::string_view key = s;
  // "-latest" goes before the version is looked for, so "name-0125-latest" loses both. One version
  // suffix at most is cut.
  if (key.ends_with(latest)) key.remove_suffix(latest.size());
  key.remove_suffix(versionSuffix(key));
  return std::string(key);
}

bool Linkable(std::string_view id) noexcept {
  return !id.empty() && id.find(':') == std::string_view::npos && id[0] != '~' &&
         codePoints(id) <= kMaxMarketIDChars;
}

Index Index::Build(std::vector<Model> entries) {
  Index ix;
  // The maps hold positions in models_, not pointers, so they stay right when the index itself is
  // moved.
  ix.models_ = std::move(entries);
  ix.byID_.reserve(ix.models_.size());
  ix.byNorm_.reserve(ix.models_.size());
  for (std::size_t i = 0; i < ix.models_.size(); ++i) {
    const std::string_view id = TrimSpace(ix.models_[i].ID);
    if (!Linkable(id)) continue;
    // With duplicate ids the first entry keeps the exact lookup, while byNorm_ records both, so a
    // match by normalized key alone finds them ambiguous.
    ix.byID_.try_emplace(std::string(id), i);
    ix.byNorm_[NormalizeKey(id)].push_back(i);
  }
  return ix;
}

// The pointer leads into models_ and is good only as long as this index lives unchanged.
const Model* Index::Find(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &models_[it->second];
}

// Goes from the strictest test to the loosest: the slug as an id, then each vendor prefix with the
// slug ("openai/gpt-4o"), then the normalized key. An earlier hit ends the search, so an exact id
// wins even where its normalized key is shared.
std::pair<std::string, std::string_view> Index::Match(std::string_view slug, std::string_view vendor) const {
  const std::string_view s = TrimSpace(slug);
  if (const auto* m = Find(s)) return {m->ID, kMatched};
  std::string candidate;
  for (const auto& prefix : vendorPrefixes(vendor)) {
    candidate.assign(prefix).append("/").append(s);
    if (const auto* m = Find(candidate)) return {m->ID, kMatched};
  }
  // The vendor plays no part here: entries of two vendors with the same normalized key make the
  // result ambiguous, with an empty id, rather than a guess.
  auto it = byNorm_.find(NormalizeKey(s));
  if (it == byNorm_.end() || it->second.empty()) return {"", kUnmatched};
  if (it->second.size() > 1) return {"", kAmbiguous};
  return {models_[it->second.front()].ID, kMatched};
}

Row::Targets Row::Target(const Decimal& global_markup) const {
  // The row's own markup wins whenever it is set, even at 0, so 0 switches the global markup off
  // for this row.
  const std::optional<Decimal> markup = MarkupPercent ? MarkupPercent : std::optional<Decimal>(global_markup);
  Targets t;
  t.In = WithMarkup(MarketIn.value_or(Decimal()), markup);
  t.Out = WithMarkup(MarketOut.value_or(Decimal()), markup);
  // Without a market image price the current one is the target, so HasDelta sees no change in it.
  t.PerImage = MarketPerImage ? WithMarkup(*MarketPerImage, markup) : CurrentPerImage;
  return t;
}

bool Row::HasDelta(const Decimal& global_markup) const {
  if (!Matched()) return false;
  const auto t = Target(global_markup);
  return t.In != CurrentIn || t.Out != CurrentOut || t.PerImage != CurrentPerImage;
}

std::shared_ptr<const SourceList> SourceList::Make(std::vector<Model> entries, sqlcgen::Time at, std::string stamp,
                                                   std::size_t listed) {
  auto list = std::make_shared<SourceList>();
  // The size must be read before the next line moves entries away. The count is never below the
  // entries given, even when listed is smaller.
  list->Listed = std::max(listed, entries.size());
  list->Index = Index::Build(std::move(entries));
  for (const auto& e : list->Index.Entries()) {
    // Options points at the entries held by list->Index, so it is filled after the index is in its
    // final place.
    if (Linkable(e.ID)) list->Options.push_back(&e);
  }
  // Sorts the pointers by the ID they lead to; the entries keep their list order.
  std::ranges::sort(list->Options, {}, &Model::ID);
  list->FetchedAt = at;
  list->Stamp = std::move(stamp);
  return list;
}

}  // namespace qv::market
