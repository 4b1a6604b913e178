// The catalog forms as the service takes them, and their field rules.
// Validate trims some fields in place; the caller's later steps use the
// trimmed values. Lengths count bytes of the UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalog/service/validation.hpp"
#include "db/sqlc/models.hpp"
#include "platform/decimal/decimal.hpp"
#include "wire/format.hpp"

namespace qv::catalog {

// A model as the admin form gives it. Rates are credits per million input
// and output tokens and per image.
struct ModelInput {
  std::string Slug;
  std::string DisplayName;
  std::string Description;  // blank is stored as NULL
  std::string Vendor;       // may be empty
  bool Active = false;
  decimal::Decimal RateIn;
  decimal::Decimal RateOut;
  decimal::Decimal RatePerImage;

  // Trims slug, display name and vendor; the error holds one message per
  // field, or nothing is returned when all is well.
  std::optional<ValidationError> Validate();
};

// The descriptive details of one model.
struct ModelDetailInput {
  std::optional<std::int32_t> ContextWindow;
  std::optional<std::int32_t> MaxOutputTokens;
  std::optional<decimal::Decimal> ParameterCount;  // millions of parameters
  std::string License;
  std::optional<sqlcgen::Time> KnowledgeCutoff;
  std::optional<sqlcgen::Time> ReleaseDate;
  std::string DocumentationURL;
  std::string Icon;
  std::vector<sqlcgen::ModelCapability> Capabilities;

  // Trims license, documentation URL and icon; one message per field that
  // its column cannot hold, or nothing when all is well.
  std::optional<ValidationError> Validate();
};

// A route: which account serves which model under which remote model id,
// with optional rates of its own (absent means the model's rate).
struct MappingInput {
  std::string AiAccountID;
  std::string ModelID;
  std::string RemoteModelID;
  bool Active = false;
  wire::HeaderMap CustomHeaders;
  std::optional<decimal::Decimal> RateIn;
  std::optional<decimal::Decimal> RateOut;
  std::optional<decimal::Decimal> RatePerImage;

  // Trims the remote model id (the ids are taken as given).
  std::optional<ValidationError> Validate();
};

// A new model with, optionally, its details and its first route.
struct ModelBundle {
  ModelInput Model;
  std::optional<ModelDetailInput> Detail;
  std::optional<MappingInput> Mapping;
};

// An upstream account as the admin form gives it.
struct AccountInput {
  std::string Name;
  std::string WireFormat;  // a registered wire-format name
  std::string BaseURL;     // blank: the format's default address
  std::string APIKey;      // plain; read by CreateAccount only
  std::string Status;      // "ACTIVE" or "DISABLED"; blank means "ACTIVE"
  std::string Icon;
  wire::HeaderMap CustomHeaders;
  std::vector<std::string> StripBodyKeys;
  std::vector<std::string> StripHeaders;

  // Trims name and wire format and fills a blank status.
  std::optional<ValidationError> Validate();
};

// The three rates of one model, in credits.
struct ModelRates {
  decimal::Decimal In;
  decimal::Decimal Out;
  decimal::Decimal PerImage;
};

// New rates for one model.
struct ModelRateTarget {
  std::string ModelID;
  ModelRates Rates;
};

// One model's rates as a change found and left them.
struct RateChange {
  std::string ModelID;
  ModelRates Before;
  ModelRates After;
};

// One account for pickers.
struct AccountOption {
  std::string ID;
  std::string Name;
  std::string WireFormat;
  std::string WireFormatLabel;
  std::string Status;
};

}  // namespace qv::catalog
