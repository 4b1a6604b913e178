/*
 * Maps short codes to Indonesian sentences, one table per page family, and checks whether an
 * amount is grouped in thousands. A single Tables object holds the tables and the two compiled
 * patterns; its constructor fills every table first and then copies the narrower ones into the
 * admin and key tables. The accessors hand out references into that object, and lookupMessage
 * searches whichever table the caller passes. A code has meaning only together with its table:
 * "gateway" is a bad configuration in the admin errors but an unavailable payment gateway in the
 * key and credit errors.
 */
#include "web/kit/messages.hpp"

#include <regex>
#include <string>

namespace qv::web {
namespace {

// Every error table gives this sentence for codes::Server, so a merge that meets "server" on both
// sides writes back the same text.
constexpr std::string_view kServerError = "Terjadi kesalahan di server. Coba lagi.";
// An action taken back because its audit entry could not be written.
constexpr std::string_view kAuditRefused = "Aksi dibatalkan: jejak auditnya tidak dapat ditulis. Coba lagi.";

// All tables and patterns live in one object so that the merges can rely on every source table
// being filled. A new table needs a member here, a list in the constructor and an accessor below.
struct Tables {
  MessageTable adminNotices, adminErrors, configNotices, configErrors, packageNotices, packageErrors,
      paymentAdminNotices, paymentAdminErrors, byokNotices, byokErrors, keyNotices, keyErrors, probeNames,
      checkoutNotices, creditErrorMessages;
  // At least one separated group is required and each group has exactly three digits: "1.250.000"
  // and "0.500" match, while "100", "12.50" and "1250.000" do not.
  std::regex dotThousands{R"(^\d{1,3}(?:\.\d{3})+$)"};
  std::regex commaThousands{R"(^\d{1,3}(?:,\d{3})+$)"};

  // The codes are string_view constants, and a std::string is not made from one implicitly, hence
  // the explicit conversions; plain literals need none. A code listed twice within one list does
  // not fail to compile: the map keeps just one of the two sentences.
  Tables() {
    adminNotices = {
        {std::string(codes::admin::ModelCreated), "Model berhasil dibuat."},
        {std::string(codes::admin::ModelUpdated), "Perubahan model tersimpan."},
        {std::string(codes::admin::ModelDetail), "Detail teknis tersimpan."},
        {std::string(codes::admin::ModelToggled), "Status model diperbarui."},
        {std::string(codes::admin::ModelDeleted), "Model dihapus beserta pemetaannya."},
        {std::string(codes::admin::AccountCreated), "Akun AI berhasil dibuat."},
        {std::string(codes::admin::AccountUpdated), "Perubahan akun tersimpan."},
        {std::string(codes::admin::AccountToggled), "Status akun diperbarui."},
        {std::string(codes::admin::AccountRotated), "Kunci akun berhasil dirotasi."},
        {std::string(codes::admin::AccountCircuit), "Breaker akun direset ke CLOSED."},
        {std::string(codes::admin::AccountDeleted), "Akun dihapus beserta pemetaannya."},
        {std::string(codes::admin::MappingCreated), "Pemetaan berhasil dibuat."},
        {std::string(codes::admin::MappingUpdated), "Perubahan pemetaan tersimpan."},
        {std::string(codes::admin::MappingToggled), "Status rute diperbarui."},
        {std::string(codes::admin::MappingDeleted), "Pemetaan dihapus."},
        {std::string(codes::admin::MarketFetched), "Data pasar dimuat dan pemetaan diperbarui."},
        {std::string(codes::admin::MarketMapped), "Pemetaan pasar diperbarui."},
        {std::string(codes::admin::MarketMarkup), "Markup model diperbarui."},
        {std::string(codes::admin::MarketApplied), "Harga pasar diterapkan ke model."},
        {std::string(codes::admin::MarketAppliedAll), "Harga pasar diterapkan ke baris yang berubah."},
    };
    // The markup sentence spells out its upper limit as text. It agrees with maxMarkupPercent in
    // the header, which is 1000, so a change to that constant needs a change here too.
    adminErrors = {
        {std::string(codes::NotFound), "Data yang diminta tidak ditemukan."},
        {std::string(codes::admin::Duplicate), "Data dengan kunci yang sama sudah ada."},
        {std::string(codes::Server), std::string(kServerError)},
        {std::string(codes::admin::Validation), "Input belum valid. Periksa kembali."},
        {std::string(codes::Audit), std::string(kAuditRefused)},
        {std::string(codes::admin::LastRoute), "Model ini harus punya minimal satu rute aktif."},
        {std::string(codes::admin::RotateKey), "API key baru wajib diisi."},
        {std::string(codes::admin::ModelInUse), "Model sudah dipakai (ada riwayat pemakaian) \u2014 nonaktifkan saja, jangan dihapus."},
        {std::string(codes::admin::BadKey), "Kunci akun tidak bisa dibaca (ciphertext rusak atau versi kunci hilang)."},
        {std::string(codes::admin::MarketSource), "Alamat sumber tidak valid (harus http/https)."},
        {std::string(codes::admin::MarketFetch), "Gagal memuat data pasar. Periksa alamat sumber dan koneksi."},
        {std::string(codes::admin::MarketSelect), "Gagal menyimpan pemetaan pasar."},
        {std::string(codes::admin::MarketBadmarkup), "Markup harus angka 0\u20131000."},
        {std::string(codes::admin::MarketBadmodel), "Model tidak dikenali."},
        {std::string(codes::admin::MarketNomatch), "Model ini belum punya harga pasar."},
        {std::string(codes::admin::MarketApply), "Gagal menerapkan harga pasar."},
    };
    configNotices = {
        {std::string(codes::admin::ConfigSaved), "Konfigurasi disimpan dan langsung berlaku (cache internal 60 detik)."},
        {std::string(codes::admin::ConfigReset), "Konfigurasi dikembalikan ke default bawaan."},
    };
    // The literal "value" equals codes::admin::ConfigValue; the two must change together, or the
    // lookup comes back empty. This table is not merged into adminErrors, so a page showing these
    // codes has to look here.
    configErrors = {
        {std::string(codes::admin::ConfigKey), "Kunci konfigurasi tidak dikenal."},
        {std::string(codes::Audit), std::string(kAuditRefused)},
        {"value",
         "Nilai tidak sah: persentase 0\u2013100, bilangan bulat dalam rentang wajar, atau daftar angka dipisah "
         "koma untuk daftar nominal."},
        {std::string(codes::Server), std::string(kServerError)},
    };
    packageNotices = {
        {std::string(codes::admin::PackageCreated), "Paket dibuat."},
        {std::string(codes::admin::PackageUpdated), "Perubahan paket tersimpan."},
        {std::string(codes::admin::PackageToggled), "Status paket diperbarui."},
        {std::string(codes::admin::PackageDeleted), "Paket dihapus."},
    };
    packageErrors = {
        {std::string(codes::admin::PackageNotFound), "Paket tidak ditemukan."},
        {std::string(codes::admin::PackageHasTransactions), "Paket sudah punya transaksi \u2014 nonaktifkan saja, jangan dihapus."},
        {std::string(codes::Server), std::string(kServerError)},
    };
    paymentAdminNotices = {
        {std::string(codes::admin::GatewaySaved), "Konfigurasi gateway tersimpan."},
        {std::string(codes::admin::GatewayToggled), "Status gateway diperbarui."},
        {std::string(codes::admin::GatewayActivated), "Gateway dijadikan aktif untuk kategorinya."},
        {std::string(codes::admin::GatewayDeleted), "Konfigurasi gateway dihapus."},
        {std::string(codes::admin::TxBypassed), "Transaksi ditandai lunas lewat bypass admin."},
        {std::string(codes::admin::ReviewResolved), "Keputusan review tersimpan."},
    };
    // These rows also reach adminErrors through the merge below, so a code added here must not
    // clash with one that means something else there. The "not-payable" sentence speaks of a
    // transaction's state, while the credit table's sentence for the same code speaks of a package
    // that cannot be bought.
    paymentAdminErrors = {
        {std::string(codes::admin::Reason), "Alasan wajib diisi."},
        {std::string(codes::NotPayable), "Transaksi tidak dalam keadaan yang bisa diubah."},
        {std::string(codes::admin::Resolution), "Resolusi tidak dikenal."},
        {std::string(codes::admin::GatewayConfig), "Konfigurasi gateway tidak valid."},
        {std::string(codes::admin::AlreadyActive), "Transaksi sudah aktif \u2014 tidak ada yang diubah."},
        {"gateway-in-use",
         "Gateway ini masih punya transaksi terbuka (menunggu pembayaran atau review) yang hanya bisa diselesaikan "
         "lewat konfigurasinya. Nonaktifkan saja, atau hapus setelah transaksi itu selesai."},
        {std::string(codes::Server), std::string(kServerError)},
    };
    // Codes as general as "created" and "deleted" are unambiguous here because this table is
    // merged into no other. Merging it would let them collide with any family that picks the same
    // short words.
    byokNotices = {
        {"created", "Kredensial tersimpan. Plaintext API key tidak pernah ditampilkan lagi."},
        {"rotated", "Kredensial diganti. Kunci lama tidak berlaku untuk request berikutnya."},
        {"updated", "Metadata kredensial diperbarui."},
        {"toggle", "Status kredensial diperbarui."},
        {"deleted", "Kredensial dihapus."},
    };
    byokErrors = {
        {std::string(codes::NotFound), "Kredensial tidak ditemukan atau bukan milik workspace ini."},
        {"in-use", "Kredensial masih dipakai API key aktif. Cabut kunci itu dulu."},
        // An edit refused by the add form's rules (the edit form shows no
        // field messages).
        {"rekey", "Base URL atau arsitektur hanya bisa diganti bersama API key-nya. Masukkan API key lagi."},
        {"invalid", "Perubahan ditolak. Periksa label (maks. 80 karakter), arsitektur, dan base URL (http(s) ke alamat publik)."},
        {"forbidden", "Hanya OWNER atau ADMIN organisasi ini yang bisa menambah atau mengubah kredensialnya."},
        {std::string(codes::Audit), std::string(kAuditRefused)},
        {std::string(codes::Server), std::string(kServerError)},
    };
    // The pending row is a success notice, not an error: the key is revoked, and just the clearing
    // of its cached verification is still outstanding. The 45 seconds are plain text, not read
    // from a setting.
    keyNotices = {
        {std::string(codes::KeyCreated), "Kunci dibuat. Salin sekarang \u2014 tampil sekali."},
        {std::string(codes::KeyRevoked), "Kunci dicabut. Cache verifikasinya sudah dibersihkan."},
        // Redis could not be reached to drop the cached verification: it is
        // tried again until it goes through.
        {std::string(codes::KeyRevokedPending),
         "Kunci dicabut, tetapi cache verifikasinya belum bisa dibersihkan: pembersihan diulang otomatis, dan kunci "
         "bisa masih diterima hingga 45 detik."},
        {std::string(codes::KeyRenamed), "Nama kunci diperbarui."},
        {std::string(codes::KeyDeleted), "Kunci dihapus permanen dari daftar."},
    };
    // codes::NoOrg comes with the credit page's sentence from the merge below.
    keyErrors = {
        {std::string(codes::NotFound), "Kunci tidak ditemukan atau bukan milikmu."},
        {std::string(codes::NotRevoked), "Cabut kunci dulu sebelum menghapusnya permanen."},
        {std::string(codes::KeyLimit), "Batas kunci aktif tercapai. Cabut kunci lama untuk membuat yang baru."},
        {std::string(codes::KeyName), "Nama kunci tidak valid (1\u201360 karakter)."},
        {std::string(codes::Server), std::string(kServerError)},
        {std::string(codes::NotMember), "Kamu bukan anggota workspace itu."},
    };
    // Keyed by probe name rather than by a query code, and left out of the merges. A probe without
    // a row here gets an empty name from lookupMessage.
    probeNames = {{"postgres", "Postgres"}, {"redis", "Redis"}, {"environment", "Environment"}};
    checkoutNotices = {
        {std::string(codes::CheckoutCreated), "Transaksi dibuat. Selesaikan pembayaran sebelum batas waktu."},
        {std::string(codes::CheckoutRetry), "Tautan pembayaran lama masih berlaku selama transaksi belum kedaluwarsa."},
    };
    // Each code that the header of the credit helpers lists for checkoutErrorCode has a row here.
    // The two currency-specific gateway rows each point the buyer to the other currency, so a
    // third currency would mean rewording both.
    creditErrorMessages = {
        {std::string(codes::NoOrg),
         "Akun ini belum punya organisasi aktif. Credit hanya bisa dibeli lewat organisasi."},
        {std::string(codes::CapReached), "Kuota pembeli paket ini sudah penuh."},
        {std::string(codes::NotPayable),
         "Paket ini belum bisa dibeli (nonaktif, harga kosong, atau penjualan belum mulai)."},
        {std::string(codes::Nominal), "Nominal top-up di luar rentang yang diizinkan."},
        {std::string(codes::Currency), "Currency tidak didukung."},
        {std::string(codes::Gateway), "Gateway pembayaran tidak tersedia."},
        {std::string(codes::GatewayIDR),
         "Belum ada gateway aktif untuk IDR. Pilih USD, atau minta admin mengaktifkan gateway."},
        {std::string(codes::GatewayUSD),
         "Belum ada gateway aktif untuk USD. Pilih IDR, atau minta admin mengaktifkan gateway."},
        {std::string(codes::TxNotFound), "Transaksi tidak ditemukan atau bukan milikmu."},
        {std::string(codes::TooMany), "Terlalu banyak aksi dalam waktu singkat. Coba lagi dalam beberapa menit."},
        {std::string(codes::Server), std::string(kServerError)},
    };

    // Each merge adds every entry of the source and replaces an entry with
    // the same code; the order matters where codes repeat.
    Merge(adminNotices, packageNotices);
    // Package rows go in before payment rows, so a code held by both would end with the payment
    // sentence. At present "server" is the one code these admin error tables share, and its text
    // is the same in each.
    Merge(adminErrors, packageErrors);
    Merge(adminNotices, paymentAdminNotices);
    Merge(adminErrors, paymentAdminErrors);
    Merge(keyNotices, checkoutNotices);
    // This is how keyErrors gets "no-org", "too-many" and the gateway codes. The key table's own
    // "not-found" survives because the credit table uses "tx-not-found" for a missing transaction.
    Merge(keyErrors, creditErrorMessages);
  }

  // Copies the strings, so the source table stays whole for the pages that read it alone, and
  // later changes to it would not reach the target.
  static void Merge(MessageTable& into, const MessageTable& from) {
    for (const auto& [code, text] : from) into[code] = text;
  }
};

// The local static is built by the first caller, and the language makes concurrent first callers
// wait until it is complete. After that it is const, so threads can read it without a lock.
// Building it here also keeps it independent of the order in which other globals are initialised.
const Tables& T() {
  static const Tables t;
  return t;
}

}  // namespace

// The result points into the table's own string and stays valid as long as that entry does; for
// the tables below that is until the process ends. The map's transparent comparison lets find take
// the view without building a std::string. No table here has an empty code, so an empty query
// value also gives an empty sentence.
std::string_view lookupMessage(const MessageTable& table, std::string_view code) {
  const auto it = table.find(code);
  return it == table.end() ? std::string_view{} : std::string_view(it->second);
}

const MessageTable& adminNotices() { return T().adminNotices; }
const MessageTable& adminErrors() { return T().adminErrors; }
const MessageTable& configNotices() { return T().configNotices; }
const MessageTable& configErrors() { return T().configErrors; }
const MessageTable& packageNotices() { return T().packageNotices; }
const MessageTable& packageErrors() { return T().packageErrors; }
const MessageTable& paymentAdminNotices() { return T().paymentAdminNotices; }
const MessageTable& paymentAdminErrors() { return T().paymentAdminErrors; }
const MessageTable& byokNotices() { return T().byokNotices; }
const MessageTable& byokErrors() { return T().byokErrors; }
const MessageTable& keyNotices() { return T().keyNotices; }
const MessageTable& keyErrors() { return T().keyErrors; }
const MessageTable& checkoutNotices() { return T().checkoutNotices; }
const MessageTable& creditErrorMessages() { return T().creditErrorMessages; }
const MessageTable& probeNames() { return T().probeNames; }

// The whole text must match, so spaces, a sign or a currency name make it fail; the caller has to
// trim first. A plain "1250000" fails too, having no separator to drop.
bool matchesDotThousands(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), T().dotThousands);
}

// Mixed separators such as "1.250,000" match neither this pattern nor the dotted one.
bool matchesCommaThousands(std::string_view text) {
  return std::regex_match(text.begin(), text.end(), T().commaThousands);
}

}  // namespace qv::web
