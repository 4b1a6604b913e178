// The answers to a call refused before its upstream call, shared by the
// admission's road and the long way.
#include "web/api/relay.hpp"
#include "web/api/v1.hpp"

namespace qv::web::api {

// Pairs each refusal with a fixed status, code and message, and writes it in the caller's
// protocol. Spent or short credit gives 402, while failures to claim, read or hold give 503. The
// texts are static, so the returned reference stays valid after the call.
const refusalText& refusalAnswer(refusal r) {
  static constexpr refusalText kClaimFailed{503, "INTERNAL_ERROR", "Gagal memproses kunci idempotensi."};
  static constexpr refusalText kBalanceUnreadable{
      503, "INTERNAL_ERROR", "Saldo kredit tidak dapat dibaca saat ini. Coba lagi sebentar lagi."};
  static constexpr refusalText kNoCredit{402, "QUOTA_EXCEEDED", "Saldo kredit habis. Isi ulang untuk melanjutkan."};
  static constexpr refusalText kShortOfCredit{402, "QUOTA_EXCEEDED", "Saldo kredit tidak cukup untuk permintaan ini."};
  static constexpr refusalText kNoFeeCredit{
      402, "QUOTA_EXCEEDED", "Kuota BYOK bulan ini habis dan saldo tidak cukup untuk biaya platform."};
  static constexpr refusalText kHoldFailed{503, "INTERNAL_ERROR", "Gagal menahan saldo kredit."};
  switch (r) {
    case refusal::claimFailed: return kClaimFailed;
    case refusal::balanceUnreadable: return kBalanceUnreadable;
    case refusal::noCredit: return kNoCredit;
    case refusal::shortOfCredit: return kShortOfCredit;
    case refusal::noFeeCredit: return kNoFeeCredit;
    case refusal::holdFailed: return kHoldFailed;
  }
  // Reached only by a value outside the enumerators; it is answered as a failed hold, so the
  // function always returns a valid text.
  return kHoldFailed;
}

void writeRefusal(ResponseWriter& w, gateway::Protocol proto, refusal r) {
  const refusalText& t = refusalAnswer(r);
  writeAPIError(w, proto, t.status, t.code, t.message);
}

}  // namespace qv::web::api
