// One curl multi handle driven by Asio: the sockets curl opens and watches,
// its timer, and the transfers under way. Internal to the httpx package.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "platform/httpx/client.hpp"
#include "platform/httpx/url.hpp"

namespace qv::httpx::detail {

namespace asio = boost::asio;

class Transfer;

// A request URL as transfers use it: what error texts may show of it, and
// curl's own parse of it (null when the URL is handed to curl as text).
struct Target {
  Target() = default;
  ~Target() { curl_url_cleanup(parsed); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  URLInfo info;
  CURLU* parsed = nullptr;
};

// One curl multi handle, its sockets and its timer. Everything here runs on
// its executor (see executor()): a multi handle and its easy handles must
// never be used from two threads at once.
class Multi : public std::enable_shared_from_this<Multi> {
public:

  Multi(asio::any_io_executor ex, const Transport& transport, std::chrono::milliseconds limit);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Where the multi handle's work runs: the given executor itself when it
  // belongs to an io_context run by one thread (concurrency hint 1, as each
  // worker's is), where handlers never overlap anyway; else a strand over
  // it.
  const asio::any_io_executor& executor() const { return exec_; }
  const Transport& transport() const { return transport_; }
  std::chrono::milliseconds limit() const { return limit_; }
  const std::string& ProxyFor(bool https) const { return https ? https_proxy_ : http_proxy_; }
  const std::string& no_proxy() const { return no_proxy_; }
  // The certificates every TLS connection of this client trusts.
  X509_STORE* trust() const { return trust_.get(); }

  // The request URL's target. One with nothing hidden in it (no user-info,
  // query or fragment, which may hold a credential) is parsed by curl once
  // and kept for the transfers after it: curl would otherwise parse the
  // URL's text again for each transfer. Any thread.
  std::shared_ptr<const Target> TargetFor(const std::string& url);

  // An easy handle for a new transfer: a finished one's, when one is kept
  // (setting a handle up again costs far less than making it anew), with
  // the client's own settings still on it; else a new one, fresh, which
  // needs them. Null when curl has no memory. On the executor only.
  CURL* NewEasy(bool& fresh);

  // Adds a prepared transfer to the multi handle.
  void Start(const std::shared_ptr<Transfer>& t);
  // Takes a transfer out of the multi handle for good: on completion, on
  // error, on cancellation and when its response is dropped. Never called
  // from inside a curl callback.
  void Finish(Transfer& t, std::optional<Error> err);

  // A socket for the transfer's connection; curl closes it through
  // OnCloseSocket, whichever transfer uses the connection by then.
  curl_socket_t OpenSocket(const curl_sockaddr& addr, std::weak_ptr<Transfer> owner);
  static int OnCloseSocket(void* clientp, curl_socket_t fd);

private:
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex) : fd(ex) {}
    asio::posix::stream_descriptor fd;
    // Opened by OnOpenSocket and closed by OnCloseSocket; the others
    // (the resolver's wake-up pipe) belong to curl and are only watched.
    bool owned = false;
    bool open = true;
    // Told once when its TCP connection is up, which starts the TLS phase.
    std::weak_ptr<Transfer> owner;
    bool connected = false;
    int want = 0;
    bool reading = false;
    bool writing = false;
  };
  using SocketMap = std::unordered_map<curl_socket_t, std::shared_ptr<Socket>>;

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* userp);

  void Watch(const std::shared_ptr<Socket>& s, curl_socket_t fd);
  void WatchOne(const std::shared_ptr<Socket>& s, curl_socket_t fd, bool Socket::*busy, int bit,
                asio::posix::descriptor_base::wait_type wait, int select);
  void Forget(SocketMap::iterator it);
  static void NoteConnected(Socket& s, curl_socket_t fd);
  void Act(curl_socket_t fd, int events);
  void Drain();
  void PostTimeout();

  asio::any_io_executor exec_;
  Transport transport_;
  std::chrono::milliseconds limit_;
  std::string http_proxy_;
  std::string https_proxy_;
  std::string no_proxy_;
  std::shared_ptr<X509_STORE> trust_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  SocketMap sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Targets kept by TargetFor, at most kKeptTargets; callers on other
  // threads (Transfer::Make) look them up too.
  std::mutex targets_mu_;
  std::unordered_map<std::string, std::shared_ptr<const Target>> targets_;
  // Easy handles of finished transfers (see NewEasy), at most
  // kSpareEasy of them.
  std::vector<CURL*> spare_;
  // A zero timeout runs as a posted handler rather than through the timer:
  // one pending at a time, and running it after curl moved the timer on
  // only makes curl look at its timers once more.
  bool timeout_posted_ = false;
  // Inside Start's curl_multi_add_handle, and whether curl asked there to
  // be called at once.
  bool starting_ = false;
  bool act_now_ = false;
  bool closing_ = false;
};


}  // namespace qv::httpx::detail
