// The quick key card of the dashboard overview: the user's newest active
// keys in the active workspace with a revoke button each, the active-key counter and a one-click
// create form. A key made by the very request that renders the card is shown
// once, in full, in the reveal box.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"

namespace qv::views {

struct QuickKeyRow {
  std::string ID{};
  std::string Name{};
  std::string Prefix{};       // display form, "sk-qv-abcd1234…"
  std::string LastUsedRel{};  // "3 jam lalu"; empty when never used
};

struct QuickKeyCardData {
  std::string Action{};
  std::string DefaultName{};
  std::vector<QuickKeyRow> Keys{};  // the active workspace's, at most five, newest first
  int ActiveCount = 0;              // over every workspace: the limit counts these
  int WorkspaceCount = 0;           // in the active workspace
  int MaxActive = 0;
  bool HasMore = false;
  std::string Notice{};
  std::string Error{};
  std::string NewKey{};  // the whole key, only in the answer that made it
};

void QuickKeyCard(Html h, const QuickKeyCardData& c);
// The show-once box holding the whole key.
void quickKeyReveal(Html h, std::string_view key);
// The generate button's classes; dimmed (but still enabled) at the limit.
std::string quickKeyPrimaryClass(bool atLimit);

}  // namespace qv::views
