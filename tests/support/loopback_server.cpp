/*
 * Runs a scripted HTTP/1.1 server, with optional TLS, on background threads. The acceptor thread
 * starts one thread per connection, which reads requests in a loop, records each one, takes the
 * next reply from a queue shared by all connections and writes it out piece by piece. mutex_
 * guards the script, the captured requests, the thread list and the two flags. Shutdown reaches a
 * blocked thread in two ways: wake_fd_ ends waits on sockets, and cv_ with stopping_ ends delays
 * and stalls. A new blocking step must therefore go through wait_fd(), pause() or stall(), or the
 * destructor could hang while joining.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/temp_dir.h"

namespace tessaron::test {
namespace {

// Folds only A-Z, independent of the locale, which suits header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the caller's buffer, so the result must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reports the oldest error in this thread's OpenSSL queue.
[[noreturn]] void tls_failure(const char* what) {
  throw std::runtime_error(std::string("loopback server: ") + what + ": " +
                           ERR_error_string(ERR_get_error(), nullptr));
}

void add_extension(X509* cert, X509V3_CTX* v3, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
  if (ext == nullptr) tls_failure("certificate extension");
  // X509_add_ext stores a copy, appended at the end for -1, so the local extension must still be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// The server's TLS context and the PEM file of its certificate.
struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  TempDir dir{"loopback-tls"};

  // Makes a key and a self-signed certificate, loads both into the context and writes the
  // certificate, without the key, as PEM. The order matters: the subject key identifier hashes the
  // public key, so the key is set before the extensions, and the signature covers all fields, so
  // signing comes after them.
  explicit Tls(const std::vector<std::string>& names) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
    if (!key || !cert || !serial) tls_failure("key");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // A random serial tells apart certificates of several servers, which all carry the same issuer
    // name; 63 bits keep it within a positive 64-bit integer.
    BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour in the past tolerates small clock differences; the end is one day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tessaron loopback test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Its own issuer, so one file both names the trust anchor and serves.
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject; the "hash" identifier below takes its
    // key from the subject.
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    std::string alt = "IP:127.0.0.1";
    for (const auto& n : names) alt += ",DNS:" + n;
    add_extension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert.get(), &v3, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &v3, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), &v3, NID_subject_alt_name, alt);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) tls_failure("sign");

    ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to certificate and key, so the local owners may release
    // theirs.
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      tls_failure("context");
    }
    // Partial writes let SSL_write return before the whole chunk is out, so send_all() can advance
    // its view; the second mode lets a retry pass a different buffer address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* out = BIO_new_file(pem_path().c_str(), "w");
    if (out == nullptr || PEM_write_bio_X509(out, cert.get()) != 1) tls_failure("write PEM");
    // Freeing the BIO flushes and closes the file, so it is complete before the constructor
    // returns.
    BIO_free(out);
  }
  ~Tls() { SSL_CTX_free(ctx); }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  std::string pem_path() const { return (dir / "ca.pem").string(); }
};

// One accepted connection: its socket and, with TLS, its session.
struct LoopbackServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
};

std::vector<std::string> CapturedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

LoopbackServer::LoopbackServer() : LoopbackServer(LoopbackOptions{}) {}

// The acceptor thread starts last, since it uses the descriptors, the TLS context and the other
// members at once.
LoopbackServer::LoopbackServer(LoopbackOptions options) {
  if (options.tls) {
    tls_ = std::make_unique<Tls>(options.tls_names);
    ca_file_ = tls_->pem_path();
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("loopback server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("loopback server: bind/listen");
  }
  // Port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token st) { accept_loop(st); });
}

// Wakes everything first, then joins the acceptor, then the connection threads, and closes the
// shared descriptors only when no thread can still poll them.
LoopbackServer::~LoopbackServer() {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between its check and its
    // sleep.
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Nothing ever reads the eventfd, so it stays readable and this one write ends every current and
  // later wait_fd().
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so the list can no longer grow. The threads are joined outside the lock
  // because they take mutex_ themselves; holding it here could deadlock.
  std::vector<std::jthread> conns;
  {
    std::lock_guard<std::mutex> g(mutex_);
    conns.swap(connections_);
  }
  for (auto& t : conns) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Replies go out in push order across all connections: with parallel clients, the request that is
// read completely first takes the first one.
void LoopbackServer::push(Reply reply) {
  std::lock_guard<std::mutex> g(mutex_);
  script_.push_back(std::move(reply));
}

void LoopbackServer::release() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Never set back to false. A thread in pause() is woken too, but its condition ignores this
    // flag and its delay continues.
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<CapturedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  // Returns a copy, so the test can inspect it while server threads go on adding.
  return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before sleeping, so a count already reached returns at once. A
  // request counts once captured, which may be before its reply is sent.
  return received_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Waits until `fd` is ready for `events` or the server stops.
bool LoopbackServer::wait_fd(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // The wake descriptor is checked first, so stopping wins over a socket that is also ready.
    if (fds[1].revents != 0) return false;
    // A hang-up or error also counts as ready; the caller's next read or write then reports it.
    if (fds[0].revents != 0) return true;
  }
}

bool LoopbackServer::send_all(Connection& conn, std::string_view bytes) {
  while (!bytes.empty()) {
    if (conn.ssl != nullptr) {
      // SSL_write takes an int, so each call is capped at 1 MiB.
      int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      // SSL_get_error also looks at the thread's error queue, where a stale entry would make a
      // mere retry look fatal.
      ERR_clear_error();
      int n = SSL_write(conn.ssl, bytes.data(), chunk);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(conn.ssl, n);
      // TLS may need to read while writing, and the reverse, so both directions are handled. If
      // the wait fails, control falls through to false.
      if (err == SSL_ERROR_WANT_WRITE && wait_fd(conn.fd, POLLOUT)) continue;
      if (err == SSL_ERROR_WANT_READ && wait_fd(conn.fd, POLLIN)) continue;
      return false;
    }
    if (!wait_fd(conn.fd, POLLOUT)) return false;
    // The plain socket is in blocking mode; MSG_DONTWAIT keeps a full buffer from blocking where
    // wake_fd_ cannot interrupt it. MSG_NOSIGNAL turns a departed peer into an error instead of
    // SIGPIPE.
    ssize_t n = ::send(conn.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what arrives next to `in`; false when the connection ended or the
// server stops.
bool LoopbackServer::read_some(Connection& conn, std::string& in) {
  char buf[16384];
  if (conn.ssl != nullptr) {
    while (true) {
      ERR_clear_error();
      // Reads before polling, because OpenSSL may already hold decrypted bytes that poll() on the
      // socket would not show.
      int n = SSL_read(conn.ssl, buf, sizeof buf);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      int err = SSL_get_error(conn.ssl, n);
      if (err == SSL_ERROR_WANT_READ && wait_fd(conn.fd, POLLIN)) continue;
      if (err == SSL_ERROR_WANT_WRITE && wait_fd(conn.fd, POLLOUT)) continue;
      return false;
    }
  }
  if (!wait_fd(conn.fd, POLLIN)) return false;
  ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
  // True with nothing appended: callers loop on the content of `in` and simply call again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  in.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Waits `delay`; false when the server stops first.
bool LoopbackServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

// Holds until released or stopped; true when released.
bool LoopbackServer::stall() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return released_ || stopping_; });
  // When both flags are set, stopping wins and the result is false.
  return !stopping_;
}

void LoopbackServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Waiting here first lets the destructor interrupt the thread, which a bare accept on the
    // blocking socket would not allow.
    if (!wait_fd(listen_fd_, POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Without Nagle's algorithm, small pieces are not held back and merged into one segment.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(mutex_);
    // A connection accepted during shutdown is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished threads stay in the list until the destructor, so its size gives unique ordinals:
    // 0, 1, 2 and so on.
    std::size_t ordinal = connections_.size();
    connections_.emplace_back([this, fd, ordinal](std::stop_token st) { serve(fd, ordinal, st); });
  }
}

// Reads one request from `conn` (with `in` holding bytes already read),
// captures it and answers it as scripted. False when the connection is done.
bool LoopbackServer::answer_one(Connection& conn, std::size_t connection, std::string& in,
                                bool& reset) {
  auto read_more = [&]() -> bool { return read_some(conn, in); };

  std::size_t head_end;
  // Bytes past the blank line stay in `in`, where they become the body or the start of the next
  // request.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return false;
  }
  CapturedRequest req;
  req.connection = connection;
  // These views point into `in`, so everything needed is copied out before the erase below.
  std::string_view head(in.data(), head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // For "GET /v1?x=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters from
  // index 4.
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    std::string value(trim(h.substr(colon + 1)));
    // Only this header sets the body size: without it, or with text that is no number, the body is
    // empty, and if repeated the last one wins.
    if (iequals(name, "content-length")) content_length = std::strtoull(value.c_str(), nullptr, 10);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  in.erase(0, head_end + 4);
  while (in.size() < content_length) {
    if (!read_more()) return false;
  }
  req.body = in.substr(0, content_length);
  in.erase(0, content_length);

  Reply reply;
  {
    // Capturing and taking the reply under one lock keeps the order of requests_ equal to the
    // order in which replies are handed out.
    std::lock_guard<std::mutex> g(mutex_);
    requests_.push_back(std::move(req));
    if (script_.empty()) {
      reply.status = 599;
      reply.pieces = {"no scripted reply"};
      reply.framing = Reply::Framing::kLength;
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  received_.notify_all();
  // The request is already recorded, so a test can see it during this delay or when the connection
  // closes unanswered.
  if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) return false;
  if (reply.close_before_response) return false;

  if (!reply.raw) {
    std::size_t total = 0;
    for (const auto& p : reply.pieces) total += p.size();
    std::string head_out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) head_out += n + ": " + v + "\r\n";
    if (reply.framing == Reply::Framing::kChunked) {
      head_out += "Transfer-Encoding: chunked\r\n";
    } else if (reply.framing == Reply::Framing::kLength) {
      // A declared length above or below the pieces' total lets a test send a body that does not
      // match its header.
      head_out +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(total)) + "\r\n";
    } else {
      head_out += "Connection: close\r\n";
    }
    head_out += "\r\n";
    if (!send_all(conn, head_out)) return false;
  }
  for (const auto& piece : reply.pieces) {
    if (reply.piece_delay.count() > 0) {
      if (!pause(reply.piece_delay)) return false;
    } else {
      // This pause precedes the first piece too, separating it from the head.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string out;
    if (!reply.raw && reply.framing == Reply::Framing::kChunked) {
      if (piece.empty()) continue;  // an empty chunk would end the body
      char size[32];
      // The chunk size is hexadecimal: a 26-byte piece is sent as "1a", CRLF, the piece, CRLF.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out = size + piece + "\r\n";
    } else {
      out = piece;
    }
    if (!send_all(conn, out)) return false;
  }
  // Returning true keeps the connection for another request; false makes serve() close it.
  switch (reply.end) {
    case Reply::End::kFinish:
      if (reply.raw || reply.framing == Reply::Framing::kClose) return false;
      if (reply.framing == Reply::Framing::kChunked) return send_all(conn, "0\r\n\r\n");
      return true;  // keep-alive: the next request may follow
    case Reply::End::kStall:
      // The result is not needed: released or stopped, the connection closes with the body left
      // unfinished.
      stall();
      return false;
    case Reply::End::kReset:
      // Only a flag here; serve() turns it into a reset when it closes the socket.
      reset = true;
      return false;
    case Reply::End::kClose:
      return false;
  }
  return false;
}

// Owns `fd` from here on: handshake failure, finished replies and shutdown all end at the cleanup
// below.
void LoopbackServer::serve(int fd, std::size_t connection, std::stop_token stop) {
  Connection conn{fd, nullptr};
  bool open = true;
  if (tls_) {
    // OpenSSL writes with write(2): a peer that has gone would raise SIGPIPE.
    // Blocked in this thread, the signal is never delivered.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket is now non-blocking, so OpenSSL returns WANT_READ or WANT_WRITE and the waiting
    // happens in wait_fd(), where shutdown can interrupt it.
    conn.ssl = SSL_new(tls_->ctx);
    open = conn.ssl != nullptr && SSL_set_fd(conn.ssl, fd) == 1;
    while (open) {
      int r = SSL_accept(conn.ssl);
      if (r == 1) break;
      int err = SSL_get_error(conn.ssl, r);
      if (err == SSL_ERROR_WANT_READ) {
        open = wait_fd(fd, POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        open = wait_fd(fd, POLLOUT);
      } else {
        open = false;  // the client gave up on the handshake (an untrusted certificate)
      }
    }
  }
  // Lives across requests, so bytes read beyond one request are kept for the next.
  std::string in;
  bool reset = false;
  while (open && !stop.stop_requested() && answer_one(conn, connection, in, reset)) {
  }
  if (reset) {
    // Lingering enabled with a zero timeout makes close() drop unsent data and send RST. No
    // close_notify goes out on this path.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (conn.ssl != nullptr && open) {
    SSL_shutdown(conn.ssl);  // close_notify, so a close-delimited body ends cleanly
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
  if (conn.ssl != nullptr) SSL_free(conn.ssl);
  ::close(fd);
}

}  // namespace tessaron::test
