// The admin upstream-account pages (list, new form, account page) and the
// source-model listing fragment that the account page and the model and
// route forms ask for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "views/admincatalog/admin_common.hpp"
#include "views/admincatalog/admin_routes_table.hpp"
#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One line of the account table, with times and labels as text ready to print. An empty LastError
// or CooldownUntil leaves its line out, and ID goes into the row's URLs and element ids.
struct AccountRow {
  std::string ID{}, Name{}, Architecture{}, ArchitectureLabel{}, BaseURL{}, MaskedKey{}, Status{}, CircuitState{},
      CooldownUntil{}, LastError{};
  std::int32_t FailureCount = 0;
  std::int32_t RequestCount = 0;
  std::int64_t MappingCount = 0;
  std::string LastUsedAt{};
};

struct AccountsPage {
  views::Tail Tail;
  std::vector<AccountRow> Accounts{};
  // The current search term, written back into the search box; empty means the list isn't
  // narrowed.
  std::string Search{};
  views::Pagination Pagination;
};

struct AccountFormValues {
  std::string ID{}, Name{}, WireFormat{}, BaseURL{}, Status{}, Icon{}, Headers{}, StripBodyKeys{}, StripHeaders{};
};

// Name is the submitted value and Label the visible one. Other members may be empty, and
// wireFormatSummary skips those it would print.
struct WireFormatOption {
  std::string Name{}, Label{}, Description{}, DefaultBaseURL{}, KeyHint{}, RemoteModelExample{}, Icon{};
};

struct AccountFormPage {
  views::Tail Tail;
  bool IsNew = false;
  AccountFormValues Account;
  // Keyed by form field name, with "_" for a refusal that belongs to no field. The transparent
  // std::less<> allows lookups by string_view.
  std::map<std::string, std::string, std::less<>> Errors{};
  std::vector<MappingRow> Mappings{};
  std::string MaskedKey{};
  std::vector<WireFormatOption> WireFormats{};
  std::vector<IconOption> IconOptions{};
};

// One model of a source listing.
struct RemoteModelOption {
  // Search feeds the filter in both scopes, CreateURL only the links of scope "account".
  std::string ID{}, OwnedBy{}, DisplayName{}, Slug{}, ContextWindow{}, MaxOutputTokens{}, Search{}, CreateURL{};
};

std::string accountFormAction(const AccountFormPage& p);
bool accountDefaultsActive(std::string_view status) noexcept;
std::string wireFormatSummary(std::span<const WireFormatOption> options, std::string_view name);

void AdminAccounts(Html h, const AccountsPage& p);
void AdminAccountForm(Html h, const AccountFormPage& p);
void SourceModelsResult(Html h, bool ok, std::string_view label, std::int64_t latencyMS, std::string_view message,
                        std::string_view scope, std::span<const RemoteModelOption> models);

}  // namespace qv::views
