/*
 * Keeps one worker's live counts and adds to them what the other workers last published. Enter,
 * Leave, Pick, Suspect and Clear change this worker's own figures; Publication turns those into
 * named text fields, and SetOthers reads such fields from the others into a separate set. The
 * queries join both sets at the moment they are asked. As the sets stay apart, a new round of
 * publications replaces the others' figures without touching the worker's own.
 */
#include "monitor/board.hpp"

#include <algorithm>
#include <charconv>

namespace qv::monitor {
namespace {

// Field names of a publication: "g" the calls in flight, "m:<slug>",
// "a:<account>", "p:<account>\x1f<slug>" a selection count, "c:<account>"
// a suspected circuit. An account key may hold ':' ("byok:<id>"), a slug
// never holds the unit separator.
constexpr std::string_view kGlobal = "g";
// The prefixes must stay distinct, as SetOthers tells the kinds apart by them and takes the rest
// of the name as the key, further colons included.
constexpr std::string_view kModel = "m:";
constexpr std::string_view kAccount = "a:";
constexpr std::string_view kPick = "p:";
constexpr std::string_view kSuspect = "c:";
constexpr char kSep = '\x1f';

// Text that is not wholly a number of 0 or more counts as 0: "12x", "-3", an empty text and a
// number too large for 64 bits. One bad field thus adds nothing to a total.
std::int64_t parse(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < 0) return 0;
  return v;
}

}  // namespace

std::string Board::pickKey(std::string_view slug, std::string_view account) {
  std::string k;
  k.reserve(account.size() + 1 + slug.size());
  k.append(account);
  k.push_back(kSep);
  k.append(slug);
  return k;
}

// Keeps the rule that a stored count is above 0: a key appears with its first rise and is erased
// when it falls to 0, and lowering an absent key does nothing. Publication relies on this when it
// writes the counts without testing them.
void Board::move(Counts& m, std::string_view key, int delta) {
  auto it = m.find(std::string(key));
  if (it == m.end()) {
    if (delta > 0) m.emplace(std::string(key), delta);
    return;
  }
  it->second += delta;
  if (it->second <= 0) m.erase(it);
}

std::int64_t Board::at(const Counts& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? 0 : it->second;
}

void Board::Enter(std::string_view slug, std::string_view account) {
  // Leave has the same test, so a call that was not counted in is not counted out either.
  if (slug.empty() || account.empty()) return;
  ++global_;
  move(models_, slug, 1);
  move(accounts_, account, 1);
}

void Board::Leave(std::string_view slug, std::string_view account) {
  if (slug.empty() || account.empty()) return;
  if (global_ > 0) --global_;
  move(models_, slug, -1);
  move(accounts_, account, -1);
}

void Board::Pick(std::string_view slug, std::string_view account, Clock::time_point now) {
  Pick_& p = picks_[pickKey(slug, account)];
  // The window runs from the last pick, not the first. Picks at 0, 200 and 499 seconds count 3;
  // one at 799 comes 300 seconds after the last and starts again at 1.
  if (now - p.last >= kPickWindow) p.count = 0;
  ++p.count;
  p.last = now;
}

std::int64_t Board::Picks(std::string_view slug, std::string_view account, Clock::time_point now) const {
  const std::string k = pickKey(slug, account);
  std::int64_t n = at(othersPicks_, k);
  // The lapse is tested when reading too, as a count stays stored until the next Pick resets it.
  if (auto it = picks_.find(k); it != picks_.end() && now - it->second.last < kPickWindow) n += it->second.count;
  return n;
}

void Board::Suspect(std::string_view account) { suspects_.emplace(account); }
void Board::Clear(std::string_view account) { suspects_.erase(std::string(account)); }

bool Board::Suspected(std::string_view account) const {
  const std::string k(account);
  return suspects_.contains(k) || othersSuspects_.contains(k);
}

std::vector<std::string> Board::OwnSuspects() const { return {suspects_.begin(), suspects_.end()}; }

Board::Fields Board::Publication(Clock::time_point now) const {
  Fields out;
  out.reserve(1 + models_.size() + accounts_.size() + picks_.size() + suspects_.size());
  if (global_ > 0) out.emplace_back(std::string(kGlobal), std::to_string(global_));
  for (const auto& [k, v] : models_) out.emplace_back(std::string(kModel) + k, std::to_string(v));
  for (const auto& [k, v] : accounts_) out.emplace_back(std::string(kAccount) + k, std::to_string(v));
  for (const auto& [k, p] : picks_) {
    if (now - p.last < kPickWindow) out.emplace_back(std::string(kPick) + k, std::to_string(p.count));
  }
  // The field's presence is the message; SetOthers does not read the value.
  for (const auto& k : suspects_) out.emplace_back(std::string(kSuspect) + k, "1");
  return out;
}

void Board::SetOthers(const std::vector<Fields>& others) {
  // Everything is cleared first, so a worker that no longer publishes drops out of the totals. The
  // caller must leave this worker's own fields out, or they would be counted twice.
  othersGlobal_ = 0;
  othersModels_.clear();
  othersAccounts_.clear();
  othersPicks_.clear();
  othersSuspects_.clear();
  for (const auto& fields : others) {
    for (const auto& [name, value] : fields) {
      const std::string_view n = name;
      if (n == kGlobal) {
        othersGlobal_ += parse(value);
      } else if (n.starts_with(kModel)) {
        // Adds rather than assigns, as several workers may publish the same model: 2 and 3 make 5.
        othersModels_[std::string(n.substr(kModel.size()))] += parse(value);
      } else if (n.starts_with(kAccount)) {
        othersAccounts_[std::string(n.substr(kAccount.size()))] += parse(value);
      } else if (n.starts_with(kPick)) {
        othersPicks_[std::string(n.substr(kPick.size()))] += parse(value);
      } else if (n.starts_with(kSuspect)) {
        othersSuspects_.emplace(n.substr(kSuspect.size()));
      }
    }
  }
}

std::int64_t Board::Global() const { return othersGlobal_ + global_; }
std::int64_t Board::Model(std::string_view slug) const { return at(othersModels_, slug) + at(models_, slug); }
std::int64_t Board::Account(std::string_view account) const {
  return at(othersAccounts_, account) + at(accounts_, account);
}

std::vector<std::pair<std::string, std::int64_t>> Board::merged(const Counts& own, const Counts& others) {
  Counts all = others;
  for (const auto& [k, v] : own) all[k] += v;
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(all.size());
  for (auto& [k, v] : all) {
    // A published field that parsed to 0 still made a key in the others' counts; it is left out
    // here. The order of the result is unspecified, as it comes from a hash map.
    if (v > 0) out.emplace_back(k, v);
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> Board::Models() const { return merged(models_, othersModels_); }
std::vector<std::pair<std::string, std::int64_t>> Board::Accounts() const {
  return merged(accounts_, othersAccounts_);
}

}  // namespace qv::monitor
