// The administrators' page of payment gateway configurations: one card per
// payment category naming its active gateway, the table of configurations
// with their actions, and the create-or-edit form. Secrets never reach this
// page: a row only says whether it has them, and the secret fields are
// always empty.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"
#include "views/topup_card.hpp"

namespace qv::views {

struct GatewayRow {
  std::string ID{};
  std::string Category{};
  std::string Provider{};
  std::string DisplayName{};
  bool Active = false;
  bool Enabled = false;
  bool HasSecret = false;   // a secret that opens and is not empty
  bool HasWebhook = false;  // the same for the webhook secret
};

// One payment category's card.
struct CategoryGroup {
  std::string Category{};  // DOMESTIC, INTERNATIONAL or MANUAL
  std::string Label{};
  std::string Active{};  // "<display name> (<provider>)", or empty
};

// The form's values as texts. The secrets are carried for the save only;
// the page never writes them out.
struct GatewayFormValues {
  std::string ID{};
  std::string Category{};
  std::string Provider{};
  std::string DisplayName{};
  std::string Secret{};
  std::string WebhookSecret{};
  std::string Config{};
  bool Enabled = false;
  // The manual adapter's payment instructions, kept in its settings.
  std::string Bank{};
  std::string AccountNumber{};
  std::string AccountHolder{};
  std::string Reference{};
};

struct AdminGatewaysPage {
  views::Tail Tail{};
  std::vector<GatewayRow> Gateways{};
  std::vector<CategoryGroup> Categories{};
  std::map<std::string, std::string, std::less<>> Errors{};  // form field -> message
  GatewayFormValues Form{};
  std::vector<GatewayOption> Adapters{};  // Provider and DisplayName only
};

void AdminGateways(Html h, const AdminGatewaysPage& p);

}  // namespace qv::views
