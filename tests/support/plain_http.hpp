/*
 * Serves one connection at a time on a single background thread: accept, read until the head is
 * complete or reading gives up, record what arrived, answer with a fixed 200 carrying body_, then
 * close. The port is taken from the kernel after binding to port 0. stop_ is the only signal to
 * the thread, checked between connections.
 */
#pragma once
// A plain-HTTP listener on 127.0.0.1 that records each request's head and answers every one
// with the same small file: the port a token must never reach.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::testing {

class PlainHttpListener {
 public:
  explicit PlainHttpListener(std::string body = "plain-bytes") : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread reads fd_ and body_, so it is started only after both are set.
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainHttpListener() {
    // The thread sees stop_ within one 50 ms accept poll, or after up to 2 s more if it is waiting
    // on a silent client. The socket is closed only after the join because the thread still polls
    // it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  PlainHttpListener(const PlainHttpListener&) = delete;
  PlainHttpListener& operator=(const PlainHttpListener&) = delete;

  int port() const { return port_; }
  // The request heads received so far (request line and header lines, as sent).
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout exists only so the loop can notice stop_; with no connection waiting it
      // polls again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      // Reading ends at the blank line, at 64 KiB (64 << 10 = 65536), after 2 s of silence, or at
      // EOF. Bytes that arrive past the blank line in the same read stay in the recorded head.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Each accepted connection adds one entry, even when the head is incomplete or empty.
        heads_.push_back(head);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace agent::testing
