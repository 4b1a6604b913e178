// Session loading, the guards' refusals, the sign-in pages and their form
// posts, /api/me and the identity service's webhook.
#include <boost/json.hpp>

#include "auth/auth.hpp"
#include "core/text.hpp"
#include "httpapi/client_ip.hpp"
#include "httpapi/query.hpp"
#include "web/kit/messages.hpp"
#include "web/signin/signin.hpp"
#include "httpapi/session.hpp"
#include "org/org.hpp"
#include "views/signin/auth_pages.hpp"
#include "platform/logger/logger.hpp"
#include "config/config.hpp"

namespace qv::web::signin {
namespace {

namespace json = boost::json;

// Turns the sign-in, sign-up and password-reset forms into calls on the shared auth service, and
// answers the signed-in user's JSON and Clerk's signed events. A page handler fills one
// views::AuthPageData and passes it to RenderAuth, which adds the model names and writes the page.
// A refused post shows the same form again with its error text, while a successful sign-in or
// reset ends in a redirect. Sign-in sets the session cookie first and then settles the
// organization. The webhook runs its checks in a fixed order, and an event changes data only after
// all of them pass.
constexpr std::size_t kWebhookBodyLimit = 1 << 20;

// The sign-up page's messages, by the code in its "error" parameter.
const MessageTable& signUpErrors() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const MessageTable t = {
      {"failed", "Pendaftaran gagal. Coba lagi."},
  };
  return t;
}

// Status 303 makes the browser fetch the target with GET even after a form post, so a reload does
// not send the form again. The location is written as given: callers pass a fixed path or one that
// went through safeNext.
void Redirect(ResponseWriter& w, std::string_view location) {
  w.Header().set(http::field::location, location);
  w.WriteHeader(303);
}

}  // namespace

// The page kit's services and the activity tracker are moved in, but auth_ is only a reference, so
// the auth service must outlive these handlers.
Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      auth_(d.auth),
      activity_(std::move(d.activity)) {}

void Handlers::Mount(Router& r) {
  r.Get("/auth/sign-in", Bind(this, &Handlers::handleSignInPage));
  r.Post("/auth/sign-in", Bind(this, &Handlers::handleSignInSubmit));
  r.Get("/auth/sign-up", Bind(this, &Handlers::handleSignUpPage));
  r.Post("/auth/sign-out", Bind(this, &Handlers::handleSignOut));
  r.Get("/auth/forgot-password", Bind(this, &Handlers::handleForgotPasswordPage));
  r.Post("/auth/forgot-password", Bind(this, &Handlers::handleForgotPasswordSubmit));
  r.Get("/auth/reset-password", Bind(this, &Handlers::handleResetPasswordPage));
  r.Post("/auth/reset-password", Bind(this, &Handlers::handleResetPasswordSubmit));
  // The path is built from the shared root, giving "/api/webhooks/clerk". The site's cross-site
  // check exempts that root, and Clerk's posts carry no page origin, so the route has to stay
  // under it.
  std::string clerk(kIdentityWebhookRoot);
  clerk += "/clerk";
  r.Post(clerk, Bind(this, &Handlers::handleClerkWebhook));
}

void Handlers::MountSignedIn(RouteGroup& user) { user.Get("/api/me", Bind(this, &Handlers::handleMe));
}


namespace {

// The brand panel beside the form names models the catalog serves.
Task<void> RenderAuth(Handlers& s, Request& req, ResponseWriter& w,
                      void (*page)(views::Html, const views::AuthPageData&), views::AuthPageData d) {
  // The page data is taken by value, so this coroutine owns its copy across the wait and can add
  // to it without touching the caller's.
  d.Models = co_await s.brandModels();
  // These pages can carry an email address, a reset token or an error meant for one visitor, so no
  // cache may keep them.
  w.Header().set(http::field::cache_control, "no-store");
  s.render(req, w, [&](std::string& out) { page(views::Html(out), d); });
}

}  // namespace

Task<void> Handlers::handleSignInPage(Request& req, ResponseWriter& w) {
  // The target comes from the link, so it passes through safeNext before use, with "/dashboard" as
  // the fallback. A visitor who is already signed in goes straight there.
  const std::string next = safeNext(req.Query("next"), "/dashboard");
  if (UserFrom(req) != nullptr) {
    Redirect(w, next);
    co_return;
  }
  views::AuthPageData d;
  d.Next = next;
  d.Email = req.Query("email");
  d.DevBypass = devBypassOn();
  // The parameter is only compared with a known code and the sentence is fixed here, so a link
  // cannot put its own text in the notice.
  if (req.Query("notice") == codes::PasswordUpdated) d.Notice = "Password berhasil diganti. Silakan masuk.";
  co_await RenderAuth(*this, req, w, views::SignInPage, d);
}

Task<void> Handlers::handleSignInSubmit(Request& req, ResponseWriter& w) {
  auto& svc = auth_;
  const QueryValues form = ParseQuery(req.Body());
  const std::string email(TrimSpace(formValue(form, "email")));
  // The email is trimmed but the password is not: spaces at its ends are part of it.
  const std::string password = formValue(form, "password");
  views::AuthPageData d;
  // The posted field is as open to change as the query was, so it is checked again. Keeping it in
  // the page data also carries the target through a failed attempt to the next one.
  d.Next = safeNext(formValue(form, "next"), "/dashboard");
  d.Email = email;
  d.DevBypass = devBypassOn();
  if (email.empty() || password.empty()) {
    d.Error = "Email dan password wajib diisi.";
    co_await RenderAuth(*this, req, w, views::SignInPage, d);
    co_return;
  }
  const auto peer = peerIP(req.remote_addr);
  // Login gets the parsed peer address, or the raw remote_addr when it cannot be parsed.
  std::string client = req.remote_addr;
  if (peer) client = peer->to_string();
  auto user = co_await svc.Login(email, password, std::move(client));
  if (!user) {
    const Error& err = user.error();
    if (err.Is(auth::ErrTooManyAttempts)) {
      // The error may come without a wait attached, in which case 60 seconds is assumed. Both
      // steps round up, so nobody is told to return too early: 60.2 seconds left becomes 61 in
      // Retry-After, and (61 + 59) / 60 gives 2 minutes on the page.
      const auto* wait = err.As<auth::SignInWait>();
      const auto secs = wait != nullptr ? std::chrono::ceil<std::chrono::seconds>(wait->Left).count() : 60;
      const auto mins = (secs + 59) / 60;
      d.Error = "Terlalu banyak percobaan masuk yang gagal. Coba lagi dalam " + std::to_string(mins) + " menit.";
      w.Header().set(http::field::retry_after, std::to_string(secs));
      w.WriteHeader(429);
    } else if (err.Is(auth::ErrPasswordBusy)) {
      d.Error = "Sedang banyak permintaan masuk. Coba lagi sebentar lagi.";
      w.Header().set(http::field::retry_after, "1");
      w.WriteHeader(503);
    } else if (err.Is(auth::ErrSignInUnavailable)) {
      // Attempts are counted in Redis; while it does not answer, no
      // password is checked uncounted.
      log_->Error("sign-in ditutup: percobaan tidak dapat dihitung", {{"err", err}});
      d.Error = "Layanan masuk sedang terganggu. Coba lagi dalam beberapa saat.";
      w.Header().set(http::field::retry_after, "5");
      w.WriteHeader(503);
    } else if (err.Is(auth::ErrAccountDisabled)) {
      d.Error = "Akun ini dinonaktifkan. Hubungi admin.";
    } else if (err.Is(auth::ErrNoPassword)) {
      d.Error = "Akun ini belum punya password. Gunakan \"Lupa password\" untuk membuatnya.";
    } else if (err.Is(auth::ErrInvalidCredentials)) {
      d.Error = "Email atau password salah.";
    } else {
      d.Error = "Terjadi kesalahan. Coba lagi.";
      log_->Error("login gagal", {{"err", err}, {"email", email}});
    }
    // Reached by every refusal from Login, so an unexpected failure logs this line as well as its
    // own error.
    log_->Warn("login ditolak", {{"email", email}, {"reason", d.Error}});
    co_await RenderAuth(*this, req, w, views::SignInPage, d);
    co_return;
  }
  // Without a session cookie the user is not signed in, so this failure ends the request. The
  // steps after it are extras: a failed invite claim is logged and a missing default organization
  // is skipped, and sign-in still completes.
  if (auto set = SetSessionCookie(*cfg_, w, user->ID, user->SessionGeneration); !set) {
    log_->Error("set session cookie gagal", {{"err", set.error()}});
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("internal error\n");
    co_return;
  }
  // Claimed before DefaultOrg is asked, so that lookup runs with any new membership already in
  // place.
  auto claimed = co_await org_->ClaimInvites(user->ID, user->Email);
  if (!claimed) {
    log_->Warn("klaim undangan organisasi gagal", {{"err", claimed.error()}, {"userId", user->ID}});
  } else if (*claimed > 0) {
    log_->Info("undangan organisasi diklaim", {{"userId", user->ID}, {"count", *claimed}});
  }
  if (auto def = co_await svc.DefaultOrg(user->ID)) SetActiveOrgCookie(*cfg_, w, def->ID);
  co_await activity_->Touch(user->ID);
  log_->Info("login sukses", {{"userId", user->ID}, {"email", user->Email}});
  Redirect(w, d.Next);
}

Task<void> Handlers::handleSignOut(Request& req, ResponseWriter& w) {
  // A failure to end the session on the server is only logged; the cookie is cleared either way,
  // so this browser is signed out.
  if (auto ended = co_await auth_.EndSession(CookieValue(req, auth::kSessionCookie)); !ended) {
    log_->Error("akhiri sesi gagal", {{"err", ended.error()}});
  }
  ClearSessionCookie(*cfg_, w);
  // htmx would follow a 303 inside its own request and swap the landing page into the current one.
  // HX-Redirect makes it load "/" as a full page instead.
  if (!req.Header("HX-Request").empty()) {
    w.Header().set("HX-Redirect", "/");
    w.WriteHeader(200);
    co_return;
  }
  Redirect(w, "/");
}

Task<void> Handlers::handleSignUpPage(Request& req, ResponseWriter& w) {
  if (UserFrom(req) != nullptr) {
    Redirect(w, "/dashboard");
    co_return;
  }
  views::AuthPageData d;
  // Codes only: text taken from the link would let any page put its own
  // sentence (and link) in the site's error box.
  d.Error = std::string(lookupMessage(signUpErrors(), TrimSpace(req.Query("error"))));
  // The publishable key is the one Clerk intends for browsers; the webhook secret never goes into
  // page data.
  d.ClerkKey = cfg_->ClerkPublishableKey;
  d.DevBypass = devBypassOn();
  co_await RenderAuth(*this, req, w, views::SignUpPage, d);
}

Task<void> Handlers::handleForgotPasswordPage(Request& req, ResponseWriter& w) {
  views::AuthPageData d;
  d.Email = req.Query("email");
  d.DevBypass = devBypassOn();
  // count() drops the unit, so the page is right only while kResetTokenLifetime is a duration in
  // minutes.
  d.ResetMinutes = static_cast<int>(auth::kResetTokenLifetime.count());
  co_await RenderAuth(*this, req, w, views::ForgotPasswordPage, d);
  co_return;
}

Task<void> Handlers::handleForgotPasswordSubmit(Request& req, ResponseWriter& w) {
  views::AuthPageData d;
  d.DevBypass = devBypassOn();
  d.ResetMinutes = static_cast<int>(auth::kResetTokenLifetime.count());
  // Without mail a link made here would reach nobody, and showing it would
  // hand any visitor a way into any account whose address they know: only
  // a development set-up signed in by the bypass makes one on this form.
  // Everywhere else the page explains that an administrator issues it.
  if (!d.DevBypass) {
    co_await RenderAuth(*this, req, w, views::ForgotPasswordPage, d);
    co_return;
  }
  auto& svc = auth_;
  const QueryValues form = ParseQuery(req.Body());
  d.Email = std::string(TrimSpace(formValue(form, "email")));
  if (d.Email.empty()) {
    d.Error = "Email wajib diisi.";
    co_await RenderAuth(*this, req, w, views::ForgotPasswordPage, d);
    co_return;
  }
  // Two layers come back: a failed call, and a successful one that may hold no token. The second
  // keeps the general notice, which does not say whether the address is registered.
  auto token = co_await svc.CreatePasswordResetToken(d.Email);
  if (!token) {
    log_->Error("buat token reset gagal", {{"err", token.error()}, {"email", d.Email}});
    d.Error = "Terjadi kesalahan. Coba lagi.";
    co_await RenderAuth(*this, req, w, views::ForgotPasswordPage, d);
    co_return;
  }
  d.Notice = "Jika email terdaftar, tautan reset tampil di halaman ini.";
  if (*token) {
    log_->Info("dev: token reset password dibuat", {{"email", d.Email}});
    d.Notice = "Mode dev — tautan reset: /auth/reset-password?token=" + **token;
  }
  co_await RenderAuth(*this, req, w, views::ForgotPasswordPage, d);
}

Task<void> Handlers::handleResetPasswordPage(Request& req, ResponseWriter& w) {
  views::AuthPageData d;
  // The token is only carried into the form here; it is checked when the form is posted.
  d.Token = std::string(TrimSpace(req.Query("token")));
  co_await RenderAuth(*this, req, w, views::ResetPasswordPage, d);
  co_return;
}

Task<void> Handlers::handleResetPasswordSubmit(Request& req, ResponseWriter& w) {
  auto& svc = auth_;
  const QueryValues form = ParseQuery(req.Body());
  views::AuthPageData d;
  d.Token = std::string(TrimSpace(formValue(form, "token")));
  const std::string password = formValue(form, "password");
  const std::string password2 = formValue(form, "password2");
  // The first failing check decides the message, and ResetPassword runs only when all three pass.
  // Each failure falls through to the render below with d.Token still set, so the user can try
  // again from the same form.
  if (d.Token.empty()) {
    d.Error = "Token reset tidak ada.";
  } else if (password.size() < 8) {
    d.Error = "Password minimal 8 karakter.";
  } else if (password2 != password) {
    d.Error = "Konfirmasi password tidak sama.";
  } else {
    auto r = co_await svc.ResetPassword(d.Token, password);
    if (r) {
      // handleSignInPage compares the notice with this same code to show its message.
      Redirect(w, "/auth/sign-in?notice=" + std::string(codes::PasswordUpdated));
      co_return;
    }
    if (r.error().Is(auth::ErrResetTokenInvalid)) {
      d.Error = "Token reset tidak valid atau sudah kedaluwarsa.";
    } else if (r.error().Is(auth::ErrPasswordBusy)) {
      // The text promises that the link still works, so ResetPassword must report ErrPasswordBusy
      // without using up the token.
      d.Error = "Sedang banyak permintaan. Tautan reset masih berlaku, coba lagi sebentar lagi.";
      w.Header().set(http::field::retry_after, "1");
      w.WriteHeader(503);
    } else {
      log_->Error("reset password gagal", {{"err", r.error()}});
      d.Error = "Terjadi kesalahan. Coba lagi.";
    }
  }
  co_await RenderAuth(*this, req, w, views::ResetPasswordPage, d);
}

Task<void> Handlers::handleMe(Request& req, ResponseWriter& w) {
  const sqlcgen::User* user = UserFrom(req);
  // A user record with an empty ID counts as signed out.
  if (user == nullptr || user->ID.empty()) {
    writeJSONStatus(w, 401, "unauthorized");
    co_return;
  }
  // Members in ascending order of their names, as the encoder writes maps.
  json::object o;
  // boost::json::object keeps insertion order, so a new member must be added at its alphabetical
  // place.
  o["devBypass"] = devBypassOn();
  o["email"] = user->Email;
  o["id"] = user->ID;
  o["imageUrl"] = user->ImageUrl ? json::value(*user->ImageUrl) : json::value(nullptr);
  o["name"] = user->Name ? json::value(*user->Name) : json::value(nullptr);
  // Without an active organization the member is left out, whereas a missing name or image is sent
  // as null.
  if (const sqlcgen::Organization* org = OrgFrom(req)) {
    json::object jo;
    jo["id"] = org->ID;
    jo["name"] = org->Name;
    jo["slug"] = org->Slug;
    jo["type"] = sqlcgen::ToString(org->Type);
    o["organization"] = std::move(jo);
  }
  o["role"] = sqlcgen::ToString(user->Role);
  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-store");
  w.WriteHeader(200);
  w.Write(json::serialize(o) + "\n");
}

Task<void> Handlers::handleClerkWebhook(Request& req, ResponseWriter& w) {
  const std::string& body = req.Body();
  // The limit itself is allowed: 1,048,576 bytes pass and one more is refused.
  if (body.size() > kWebhookBodyLimit) {
    writeJSONStatus(w, 413, "body terlalu besar");
    co_return;
  }
  // Checked before the signature, since a blank secret could prove nothing about the sender.
  if (TrimSpace(cfg_->ClerkWebhookSecret).empty()) {
    log_->Warn("webhook clerk diabaikan: CLERK_WEBHOOK_SIGNING_SECRET kosong");
    writeJSONStatus(w, 503, "webhook belum dikonfigurasi");
    co_return;
  }
  const auth::SvixHeaders h{req.Header("svix-id"), req.Header("svix-timestamp"), req.Header("svix-signature")};
  // The signature covers the exact bytes received, so the raw body is verified before anything
  // parses it.
  if (auto ok = auth::VerifyClerkWebhook(cfg_->ClerkWebhookSecret, h, body, std::chrono::system_clock::now()); !ok) {
    log_->Warn("webhook clerk: signature tidak valid", {{"err", ok.error()}});
    writeJSONStatus(w, 401, "signature tidak valid");
    co_return;
  }
  // Parsed before the delivery is recorded, so a malformed payload leaves no trace of its id.
  auto event = auth::ParseClerkEvent(body);
  if (!event) {
    writeJSONStatus(w, 400, "payload tidak valid");
    co_return;
  }
  auto& svc = auth_;
  // A copy of a delivery already taken passes the signature check for as
  // long as its timestamp is within tolerance: it is answered as done.
  const std::string delivery(h.id);
  auto first = co_await svc.FirstDelivery(delivery);
  // If the repeat check itself fails, the event is not processed. The 503 asks the sender to
  // deliver it again.
  if (!first) {
    log_->Error("webhook clerk: cek pengulangan gagal", {{"err", first.error()}});
    writeJSONStatus(w, 503, "coba lagi nanti");
    co_return;
  }
  if (!*first) {
    log_->Info("webhook clerk: delivery berulang diabaikan", {{"svix_id", delivery}, {"type", event->Type}});
    writeJSONStatus(w, 200, "");
    co_return;
  }
  if (auto r = co_await svc.SyncClerkEvent(event->Type, event->Data); !r) {
    log_->Error("webhook clerk: sinkronisasi gagal", {{"err", r.error()}, {"type", event->Type}});
    // The id must be forgotten before the 500 goes out. The sender's retry carries the same id,
    // and if it were still recorded the retry would be answered 200 as a repeat and the event
    // lost.
    co_await svc.ForgetDelivery(delivery);
    writeJSONStatus(w, 500, "gagal memproses event");
    co_return;
  }
  writeJSONStatus(w, 200, "");
}

}  // namespace qv::web::signin
