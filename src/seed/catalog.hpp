// The starter catalog of a development database: four upstream accounts on
// loopback endpoints, twenty-two models with their details and rate
// history, and one route per model. Written straight through the query
// layer (no form checks, no audit records); every row is looked up by its
// natural key first (account name, model slug, account and model pair).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/decimal/decimal.hpp"

namespace qv::seed {

struct accountSeed {
  std::string_view Name;
  std::string_view WireFormat;
  std::string_view BaseURL;
  std::string_view APIKey;  // a placeholder, stored only sealed
  std::string_view Icon;
};

struct modelSeed {
  std::string Slug;
  std::string DisplayName;
  std::string Vendor;
  std::string Description;
  decimal::Decimal RateIn;        // credits per million input tokens
  decimal::Decimal RateOut;       // credits per million output tokens
  decimal::Decimal RatePerImage;  // credits per image
  std::optional<std::int32_t> ContextWindow;
  std::optional<std::int32_t> MaxOutputTokens;
  std::optional<decimal::Decimal> ParameterCount;  // millions
  std::optional<std::string> License;
  std::optional<sqlcgen::Time> KnowledgeCutoff;
  std::optional<sqlcgen::Time> ReleaseDate;
  std::optional<std::string> DocumentationURL;
  std::optional<std::string> Icon;
  std::vector<sqlcgen::ModelCapability> Capabilities;
};

struct mappingSeed {
  std::string_view Account;
  std::string_view Slug;
};

std::span<const accountSeed> accountSeeds();
std::span<const mappingSeed> mappingSeeds();

// The twenty-two starter models, in catalog order.
Result<std::vector<modelSeed>> modelCatalog();

// Accounts, models with details, then routes; closes with a progress line.
Task<Result<void>> seedCatalogDev(const config::Config& cfg, const db::Store& store, std::ostream& out);

// The accounts in table order, as stored.
Task<Result<std::vector<sqlcgen::AiAccount>>> seedAiAccounts(const crypto::Keyring& keyring, const db::Store& store);

// The models in catalog order, as stored, each with its details.
Task<Result<std::vector<sqlcgen::Model>>> seedModels(const db::Store& store);

Task<Result<void>> seedModelDetail(const db::Store& store, const sqlcgen::Model& model, const modelSeed& seed);

// Creates the routes that are missing; existing ones are left as they are.
Task<Result<void>> seedMappings(const db::Store& store, const std::vector<sqlcgen::Model>& models,
                                const std::vector<sqlcgen::AiAccount>& accounts);

}  // namespace qv::seed
