/*
 * Decides whether a refused request gets an HTML page and writes that page, with wording chosen by
 * status.
 */
#include "server/error_pages.hpp"

#include <string>
#include <string_view>

#include "views/error_page.hpp"

namespace qv::server {

bool WantsPage(const httpapi::Request& req) {
  const std::string_view path = req.Path();
  // "/v1" has no closing slash, so "/v1" itself and "/v1x" match too, while "/api" alone does not.
  const bool machine = path.starts_with("/v1") || path.starts_with("/api/") || path.starts_with("/static/");
  return !machine && req.Header("Accept").find("text/html") != std::string_view::npos;
}

void WriteErrorPage(httpapi::ResponseWriter& w, int status) {
  std::string_view title = "Halaman tidak ditemukan";
  std::string_view text = "Alamat ini tidak menuju halaman mana pun. Mungkin tautannya sudah lama atau salah ketik.";
  // Any status other than 403 and 405 keeps the not-found wording, though the page still receives
  // its own number.
  if (status == 403) {
    title = "Akses ditolak";
    text = "Halaman ini hanya untuk administrator. Masuk dengan akun yang berwenang, atau kembali ke halamanmu.";
  } else if (status == 405) {
    title = "Cara akses tidak didukung";
    text = "Alamat ini ada, tetapi tidak menerima permintaan seperti ini. Buka halamannya lewat tautan di situs.";
  }
  std::string page;
  views::ErrorPage(views::Html(page), status, title, text);
  w.Header().set(httpapi::http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(page);
}

}  // namespace qv::server
