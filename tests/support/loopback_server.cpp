#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tessaron::test {
namespace {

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

}  // namespace

std::vector<std::string> CapturedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

LoopbackServer::LoopbackServer() {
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
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token st) { accept_loop(st); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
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
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::push(Reply reply) {
  std::lock_guard<std::mutex> g(mutex_);
  script_.push_back(std::move(reply));
}

void LoopbackServer::release() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<CapturedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

// Waits until `fd` is ready for `events` or the server stops.
bool LoopbackServer::wait_fd(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool LoopbackServer::send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_fd(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Holds until released or stopped; true when released.
bool LoopbackServer::stall() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return released_ || stopping_; });
  return !stopping_;
}

void LoopbackServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!wait_fd(listen_fd_, POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    std::size_t ordinal = connections_.size();
    connections_.emplace_back([this, fd, ordinal](std::stop_token st) { serve(fd, ordinal, st); });
  }
}

// Reads one request from `fd` (with `in` holding bytes already read),
// captures it and answers it as scripted. False when the connection is done.
bool LoopbackServer::answer_one(int fd, std::size_t connection, std::string& in, bool& reset) {
  auto read_more = [&]() -> bool {
    if (!wait_fd(fd, POLLIN)) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };

  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return false;
  }
  CapturedRequest req;
  req.connection = connection;
  std::string_view head(in.data(), head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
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
      head_out +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(total)) + "\r\n";
    } else {
      head_out += "Connection: close\r\n";
    }
    head_out += "\r\n";
    if (!send_all(fd, head_out)) return false;
  }
  for (const auto& piece : reply.pieces) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string out;
    if (!reply.raw && reply.framing == Reply::Framing::kChunked) {
      if (piece.empty()) continue;  // an empty chunk would end the body
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out = size + piece + "\r\n";
    } else {
      out = piece;
    }
    if (!send_all(fd, out)) return false;
  }
  switch (reply.end) {
    case Reply::End::kFinish:
      if (reply.raw || reply.framing == Reply::Framing::kClose) return false;
      if (reply.framing == Reply::Framing::kChunked) return send_all(fd, "0\r\n\r\n");
      return true;  // keep-alive: the next request may follow
    case Reply::End::kStall:
      stall();
      return false;
    case Reply::End::kReset:
      reset = true;
      return false;
    case Reply::End::kClose:
      return false;
  }
  return false;
}

void LoopbackServer::serve(int fd, std::size_t connection, std::stop_token stop) {
  std::string in;
  bool reset = false;
  while (!stop.stop_requested() && answer_one(fd, connection, in, reset)) {
  }
  if (reset) {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd);
}

}  // namespace tessaron::test
