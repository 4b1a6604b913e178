// quorvel seed: fills a migrated database with the runtime-setting
// defaults and, outside production, the development users and the starter
// catalog. Every step looks its row up by a natural key first, so the seed
// can run again at any time without adding rows; a re-run puts the seeded
// values back (see docs/operations.md). It writes only to PostgreSQL and touches no
// cache of a running server.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "constants/constants.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"

namespace qv::seed {

// The development user beside the development administrator
// (config::DevAdminEmail), at the same development-only domain.
inline constexpr std::string_view DevUserEmail = "user@quorvel.local";

// Shortest development password the seed accepts, in characters.
inline constexpr std::size_t MinDevPasswordLength = 12;

// What every seeded settings row carries besides its key and value.
inline constexpr std::string_view SettingValueType = "int";
inline constexpr std::string_view SettingSource = constants::SeededSettingSource;
inline constexpr std::string_view SettingDescription = "default (RAZOVURAV \xC2\xA7" "14)";

struct devUser {
  std::string_view Email;
  std::string_view Name;
  sqlcgen::Role Role;
};

// The development users, administrator first.
std::span<const devUser> devUserSeed();

// The refusal of a development password that is supplied but too short;
// an empty password (none supplied) passes. The password is never part of
// the message.
Result<void> checkDevPassword(std::string_view password);

// The whole seed: settings, then (outside production) development users
// and the starter catalog, then the closing line. Progress lines go to out.
// A supplied development password that is too short is refused before
// anything is written. In production only the settings that are missing
// are written (what an administrator set stays) and out names them.
Task<Result<void>> seedAll(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Store> store,
                           std::ostream& out);

// Every runtime setting (constants::SystemConfigDefaults) with its default.
Task<Result<void>> seedSystemConfigs(const db::Store& store);

// The runtime settings that have no row yet, with their defaults; gives
// the keys it wrote, in table order.
Task<Result<std::vector<std::string_view>>> seedMissingSystemConfigs(const db::Store& store);

// In production, a database seeded for development must not keep what lets
// anyone in or sends calls to this machine: a development user with a
// password, or a starter account on loopback that is still active. The
// refusal is one line naming them, with the statements that clear them.
Task<Result<void>> checkNoDevLeftovers(const db::Store& store);

// The development users with the configured password (SEED_DEV_PASSWORD);
// without one, users keep whatever password they have and out says how to
// set one for those that have none.
Task<Result<void>> seedDevUsers(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Store> store,
                                std::ostream& out);

}  // namespace qv::seed
