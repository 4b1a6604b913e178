/*
 * Seeds a migrated database, and separately looks for development rows in one meant for
 * production. seedAll picks the path from the configuration: production inserts absent settings,
 * while any other environment checks the password, then writes settings, users and catalog in that
 * order. The first failing step ends the run with its error, and nothing here undoes the steps
 * before it. checkNoDevLeftovers is not part of that run; it only reads, and takes its search
 * terms from the same user and account tables the seeding uses, so an entry added there is looked
 * for too.
 */
#include "seed/seed.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "core/text.hpp"
#include "constants/constants.hpp"
#include "platform/logger/logger.hpp"
#include "seed/catalog.hpp"

namespace qv::seed {
namespace {

constexpr std::array<devUser, 2> kDevUsers = {{
    {config::DevAdminEmail, "Dev Admin", sqlcgen::Role::ADMIN},
    {DevUserEmail, "Dev User", sqlcgen::Role::USER},
}};

// A setting's seeded row, as the parameters of the query that writes it.
template <class Params>
Params SettingRow(const constants::SystemConfigEntry& entry) {
  // The braces fill the fields by position, so both parameter types used with this template must
  // declare them in this same order; most are strings, and a swapped pair would still compile.
  return Params{std::string(entry.Key),      std::string(entry.Default), std::string(SettingValueType),
                std::string(SettingSource), std::nullopt,               std::string(SettingDescription)};
}

// Characters, not bytes: a password typed in any script counts alike.
std::size_t CountCharacters(std::string_view s) {
  // In UTF-8 each byte after a character's first has the form 10xxxxxx, so bytes that mask to 0x80
  // are skipped. "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::span<const devUser> devUserSeed() { return kDevUsers; }

Result<void> checkDevPassword(std::string_view password) {
  // Emptiness is tested first because a count of 0 would otherwise be refused as too short. Of
  // supplied passwords, 11 characters fail and 12 pass.
  if (password.empty() || CountCharacters(password) >= MinDevPasswordLength) return Ok();
  return Fail("seed: SEED_DEV_PASSWORD terlalu pendek (minimal " + std::to_string(MinDevPasswordLength) +
              " karakter)");
}

Task<Result<void>> seedAll(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Store> store,
                           std::ostream& out) {
  if (cfg->IsProduction()) {
    // An administrator's settings are the operator's: only what is missing
    // is written, and said.
    auto wrote = co_await seedMissingSystemConfigs(*store);
    if (!wrote) co_return Fail(wrote.error());
    if (wrote->empty()) {
      out << "\xE2\x9C\x93 pengaturan sudah lengkap, tidak ada yang ditulis\n";
    } else {
      out << "\xE2\x9C\x93 pengaturan yang belum ada ditulis (" << wrote->size() << "):";
      for (std::size_t i = 0; i < wrote->size(); ++i) out << (i == 0 ? " " : ", ") << (*wrote)[i];
      out << '\n';
    }
  } else {
    if (auto ok = checkDevPassword(cfg->SeedDevPassword); !ok) co_return ok;
    if (auto r = co_await seedSystemConfigs(*store); !r) co_return r;
    if (auto r = co_await seedDevUsers(cfg, store, out); !r) co_return r;
    if (auto r = co_await seedCatalogDev(*cfg, *store, out); !r) co_return r;
  }
  out << "\xE2\x9C\x93 seed selesai\n" << std::flush;
  co_return Ok();
}

Task<Result<void>> seedSystemConfigs(const db::Store& store) {
  for (const auto& entry : constants::SystemConfigDefaults()) {
    const auto p = SettingRow<sqlcgen::UpsertSystemConfigParams>(entry);
    auto r = co_await store.Q().UpsertSystemConfig(p);
    if (!r) co_return Fail(Wrap("seed system_config " + std::string(entry.Key), r.error()));
  }
  co_return Ok();
}

namespace {

// 'a', 'b' as SQL literals. Only the seed's own constants go in here.
template <class Range, class Text>
std::string SQLList(const Range& items, Text text) {
  std::string out;
  // An empty out marks the first item, which gets no comma before it; text picks the string to
  // quote, so plain strings and account entries share this helper.
  for (const auto& item : items) out += (out.empty() ? "'" : ", '") + std::string(text(item)) + "'";
  return out;
}

}  // namespace

Task<Result<void>> checkNoDevLeftovers(const db::Store& store) {
  std::vector<std::string> emails;
  // Lower case is needed because the statement printed below compares these addresses with
  // lower(email).
  for (const auto& u : kDevUsers) emails.push_back(ToLowerASCII(u.Email));
  auto users = co_await store.Q().ListUsersWithPasswordByEmail(emails);
  if (!users) co_return Fail(Wrap("production: baca pengguna development", users.error()));
  std::vector<std::string> base_urls;
  for (const auto& a : accountSeeds()) base_urls.emplace_back(a.BaseURL);
  auto accounts = co_await store.Q().ListActiveAccountsByBaseURL(base_urls);
  if (!accounts) co_return Fail(Wrap("production: baca akun AI awal", accounts.error()));
  // Both lists are read before deciding, so one refusal can name users and accounts together.
  if (users->empty() && accounts->empty()) co_return Ok();

  std::string text = "production: database masih memuat sisa seed development: ";
  if (!users->empty()) {
    std::string found;
    for (const auto& u : *users) found += (found.empty() ? "" : ", ") + u.Email;
    text += "pengguna development masih punya password (" + found +
            "; hapus: UPDATE users SET password_hash = NULL WHERE lower(email) IN (" +
            SQLList(emails, [](const std::string& e) -> const std::string& { return e; }) + "))";
  }
  if (!accounts->empty()) {
    std::string found;
    for (const auto& a : *accounts) found += (found.empty() ? "" : ", ") + a.Name;
    text += std::string(users->empty() ? "" : "; ") + "akun AI awal di loopback masih aktif (" + found +
            "; nonaktifkan: UPDATE ai_accounts SET status = 'DISABLED' WHERE base_url IN (" +
            SQLList(accountSeeds(), [](const accountSeed& a) { return a.BaseURL; }) + "))";
  }
  co_return Fail(std::move(text));
}

Task<Result<std::vector<std::string_view>>> seedMissingSystemConfigs(const db::Store& store) {
  // The views refer to the key text of the defaults table, not to the parameters built in each
  // turn, so that text must outlive the result.
  std::vector<std::string_view> wrote;
  for (const auto& entry : constants::SystemConfigDefaults()) {
    const auto p = SettingRow<sqlcgen::InsertSystemConfigIfMissingParams>(entry);
    auto r = co_await store.Q().InsertSystemConfigIfMissing(p);
    if (!r) co_return Fail(Wrap("seed system_config " + std::string(entry.Key), r.error()));
    // A count of 0 means the setting already had a row, which stays as it is and is not reported.
    if (*r > 0) wrote.push_back(entry.Key);
  }
  co_return wrote;
}

Task<Result<void>> seedDevUsers(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Store> store,
                                std::ostream& out) {
  // Provisioning and passwords need no Redis.
  auto svc = auth::Service::New(cfg, logger::Default(), store, nullptr);
  // The reference stays valid across the awaits below because this coroutine holds its own shared
  // pointer to the configuration.
  const std::string& password = cfg->SeedDevPassword;
  std::vector<std::string_view> without_password;
  for (const auto& seed : kDevUsers) {
    const std::string email(seed.Email);
    std::string name(seed.Name);
    auto user = co_await svc->ProvisionUser(email, std::move(name), std::string(), std::nullopt);
    if (!user) co_return Fail(Wrap("seed user " + email, user.error()));
    if (!password.empty()) {
      if (auto r = co_await svc->SetPassword(user->ID, password); !r) {
        co_return Fail(Wrap("set password " + email, r.error()));
      }
    } else if (!user->PasswordHash || user->PasswordHash->empty()) {
      // A missing hash and an empty one both count as having no password. This is reached only
      // when none is configured, so the closing hint never appears after passwords were set.
      without_password.push_back(seed.Email);
    }
    // The role is compared with the one provisioning returned, so a matching user costs no update
    // and a changed one gets the seeded role back.
    if (user->Role != seed.Role) {
      const sqlcgen::SetUserRoleParams p{user->ID, seed.Role};
      if (auto r = co_await store->Q().SetUserRole(p); !r) co_return Fail(Wrap("set role " + email, r.error()));
    }
  }

  std::size_t width = 0;
  for (const auto& seed : kDevUsers) width = std::max(width, seed.Email.size());
  out << "\xE2\x9C\x93 dev users siap\n";
  for (const auto& seed : kDevUsers) {
    // Padding puts the arrows in one column, two spaces after the longest address: if that has 19
    // characters, one of 18 gets 19 - 18 + 2 = 3 spaces.
    out << "  \xC2\xB7 " << seed.Email << std::string(width - seed.Email.size() + 2, ' ') << "\xE2\x86\x92 "
        << sqlcgen::ToString(seed.Role) << '\n';
  }
  if (!without_password.empty()) {
    out << "  ! belum ada password untuk";
    for (std::size_t i = 0; i < without_password.size(); ++i) out << (i == 0 ? " " : ", ") << without_password[i];
    out << ": isi SEED_DEV_PASSWORD (minimal " << MinDevPasswordLength
        << " karakter) di environment atau .env, lalu jalankan quorvel seed lagi\n";
  }
  out << std::flush;
  co_return Ok();
}

}  // namespace qv::seed
