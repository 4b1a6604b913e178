#include "views/topup_card.hpp"

#include <array>
#include <utility>

#include "views/components.hpp"

namespace qv::views {
namespace {

struct StatusText {
  std::string_view status, label, tone;
};
constexpr std::array<StatusText, 6> kStatuses{{
    {"PENDING", "Menunggu bayar", "warn"},
    {"CHECKING", "Diperiksa", "warn"},
    {"SUCCESS", "Berhasil", "success"},
    {"FAILED", "Gagal", "danger"},
    {"ADMIN_REVIEW", "Review admin", "warn"},
    {"REFUNDED", "Dana dikembalikan", "danger"},
}};

const StatusText* Find(std::string_view status) noexcept {
  for (const auto& s : kStatuses) {
    if (s.status == status) return &s;
  }
  return nullptr;
}

}  // namespace

std::string_view transactionStatusLabel(std::string_view status) noexcept {
  const auto* s = Find(status);
  return s != nullptr ? s->label : status;
}

std::string_view transactionTone(std::string_view status) noexcept {
  const auto* s = Find(status);
  return s != nullptr ? s->tone : std::string_view();
}

void TopupCard(Html h, const TopupCardData& d) {
  Card(h, "Isi credit", [&] {
    // Without an enabled currency there is nothing to choose or pay.
    if (!d.IDREnabled && !d.USDEnabled) {
      EmptyState(h, "Belum ada gateway pembayaran aktif. Hubungi admin.", "");
    }
  });
}

}  // namespace qv::views
