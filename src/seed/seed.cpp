#include "seed/seed.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "constants/constants.hpp"
#include "platform/logger/logger.hpp"
#include "seed/catalog.hpp"

namespace qv::seed {
namespace {

constexpr std::array<devUser, 2> kDevUsers = {{
    {config::DevAdminEmail, "Dev Admin", sqlcgen::Role::ADMIN},
    {DevUserEmail, "Dev User", sqlcgen::Role::USER},
}};

// Characters, not bytes: a password typed in any script counts alike.
std::size_t CountCharacters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::span<const devUser> devUserSeed() { return kDevUsers; }

Result<void> checkDevPassword(std::string_view password) {
  if (password.empty() || CountCharacters(password) >= MinDevPasswordLength) return Ok();
  return Fail("seed: SEED_DEV_PASSWORD terlalu pendek (minimal " + std::to_string(MinDevPasswordLength) +
              " karakter)");
}

Task<Result<void>> seedAll(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Store> store,
                           std::ostream& out) {
  const bool dev = !cfg->IsProduction();
  if (dev) {
    if (auto ok = checkDevPassword(cfg->SeedDevPassword); !ok) co_return ok;
  }
  if (auto r = co_await seedSystemConfigs(*store); !r) co_return r;
  if (dev) {
    if (auto r = co_await seedDevUsers(cfg, store, out); !r) co_return r;
    if (auto r = co_await seedCatalogDev(*cfg, *store, out); !r) co_return r;
  }
  out << "\xE2\x9C\x93 seed selesai\n" << std::flush;
  co_return Ok();
}

Task<Result<void>> seedSystemConfigs(const db::Store& store) {
  for (const auto& entry : constants::SystemConfigDefaults()) {
    const sqlcgen::UpsertSystemConfigParams p{std::string(entry.Key),
                                              std::string(entry.Default),
                                              std::string(SettingValueType),
                                              std::string(SettingSource),
                                              std::nullopt,
                                              std::string(SettingDescription)};
    auto r = co_await store.Q().UpsertSystemConfig(p);
    if (!r) co_return Fail(Wrap("seed system_config " + std::string(entry.Key), r.error()));
  }
  co_return Ok();
}

Task<Result<void>> seedDevUsers(std::shared_ptr<const config::Config> cfg, std::shared_ptr<db::Store> store,
                                std::ostream& out) {
  // Provisioning and passwords need no Redis.
  auto svc = auth::Service::New(cfg, logger::Default(), store, nullptr);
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
      without_password.push_back(seed.Email);
    }
    if (user->Role != seed.Role) {
      const sqlcgen::SetUserRoleParams p{user->ID, seed.Role};
      if (auto r = co_await store->Q().SetUserRole(p); !r) co_return Fail(Wrap("set role " + email, r.error()));
    }
  }

  std::size_t width = 0;
  for (const auto& seed : kDevUsers) width = std::max(width, seed.Email.size());
  out << "\xE2\x9C\x93 dev users siap\n";
  for (const auto& seed : kDevUsers) {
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
