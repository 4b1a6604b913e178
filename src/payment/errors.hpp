// The fixed errors of the payment package. Callers test for them with
// Error::Is through any wrapping; a wrapped form reads "<text>: <detail>".
#pragma once

#include "core/error.hpp"

namespace qv::payment {

inline const Sentinel ErrUnknownProvider{"payment: provider tidak dikenal"};
inline const Sentinel ErrGatewayDisabled{"payment: gateway tidak aktif"};
inline const Sentinel ErrNoActiveGateway{"payment: tidak ada gateway aktif untuk kategori ini"};
inline const Sentinel ErrUnsupportedCurrency{"payment: currency tidak didukung"};
inline const Sentinel ErrNotFound{"payment: data pembayaran tidak ditemukan"};
inline const Sentinel ErrNotPurchasable{"payment: paket tidak bisa dibeli sekarang"};
inline const Sentinel ErrSlotsExhausted{"payment: slot pembeli unik sudah habis"};
inline const Sentinel ErrAlreadyActive{"payment: transaksi sudah aktif"};
inline const Sentinel ErrNeedsReview{"payment: butuh review admin"};
inline const Sentinel ErrReasonRequired{"payment: alasan wajib diisi"};
inline const Sentinel ErrInvalidSignature{"payment: signature webhook tidak valid"};
inline const Sentinel ErrStaleTimestamp{"payment: timestamp webhook di luar toleransi"};
inline const Sentinel ErrUnsupportedEvent{"payment: event tidak didukung provider ini"};
inline const Sentinel ErrGatewayNotConfigured{"payment: konfigurasi gateway belum lengkap"};
// A stored secret the server's keyring cannot open (its key version is not
// in ENCRYPTION_KEYS): the server's fault, not the gateway's. Such an
// error is also ErrGatewayNotConfigured.
inline const Sentinel ErrGatewaySecretUnreadable{"payment: rahasia gateway tidak dapat dibuka"};
inline const Sentinel ErrInvalidAmount{"payment: nominal tidak bisa dibaca"};
inline const Sentinel ErrGatewayInUse{"payment: gateway masih punya transaksi terbuka"};

// "<sentinel>: <detail>", recognisable as the sentinel.
Error wrapf(const Sentinel& s, std::string_view detail);

}  // namespace qv::payment
