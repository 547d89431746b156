/*
 * Runs a scripted HTTP server on threads: one thread accepts connections and starts a worker for
 * each, and the worker reads requests, records them, asks the script for an answer and writes it.
 * lock_ guards the request list, the open descriptors, the connection count and the stop flag,
 * while changed_ wakes those waiting for requests or sitting out a delay. Shutdown sets the flag,
 * shuts the sockets down to unblock the threads, then joins the acceptor before the workers.
 */
#include "tests/support/fakehttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts for bytes
           // above 127.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Parses the head (request line and header lines, without the blank line).
bool parseHead(std::string_view head, fakeRequest& req) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  // Searching from the right keeps a target that contains spaces whole. In "GET /a HTTP/1.1" the
  // spaces are at 3 and 6, so the target is the 2 characters from 4. With a single space both
  // searches meet and the line is rejected.
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  while (eol != std::string_view::npos) {
    // Steps past the previous CRLF. The last field has no CRLF after it, so eol becomes npos,
    // substr takes the rest and the loop ends.
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
  }
  return true;
}

std::string answerText(const fakeAnswer& answer, bool keepAlive) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  // Responses with status 1xx, 204 and 304 carry no body in HTTP, so any body the script set is
  // dropped along with its Content-Length. Sending it would be read as the start of the next
  // answer.
  bool bodyless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (!bodyless) text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!keepAlive) text += "Connection: close\r\n";
  text += "\r\n";
  if (!bodyless) text += answer.body;
  return text;
}

}  // namespace

std::optional<std::string> fakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

std::uint16_t freeLoopbackPort() {
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // sin_port stays 0, which lets the kernel pick a free port; getsockname then reads back the
  // choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

fakeHttpServer::fakeHttpServer(fakeScript script) : script_(std::move(script)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 128) != 0)
    throw std::runtime_error("fake HTTP server cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

fakeHttpServer::~fakeHttpServer() {
  {
    // Setting the flag under the lock means a waiter cannot miss it between testing its condition
    // and going to sleep. The lock also settles the race with a new connection: it is either
    // already in open_ and shut down here, or its accept sees stopping_.
    std::lock_guard hold(lock_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listener_.get(), SHUT_RDWR);
  // Once the acceptor has ended, workers_ can no longer grow and may be walked without the lock.
  // The lock must be free here, because workers take it on their way out.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
}

std::string fakeHttpServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<fakeRequest> fakeHttpServer::requests() const {
  std::lock_guard hold(lock_);
  return requests_;
}

std::size_t fakeHttpServer::connections() const {
  std::lock_guard hold(lock_);
  return accepted_;
}

bool fakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return requests_.size() >= count; });
}

bool fakeHttpServer::sleepFor(std::chrono::milliseconds delay) {
  std::unique_lock hold(lock_);
  // True when the whole delay passed, false when shutdown cut it short.
  return !changed_.wait_for(hold, delay, [&] { return stopping_; });
}

void fakeHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept(listener_.get(), nullptr, nullptr);
    if (fd < 0) {
      std::lock_guard hold(lock_);
      if (stopping_) return;
      continue;
    }
    std::lock_guard hold(lock_);
    // A connection accepted after shutdown began missed the pass over open_, so a worker on it
    // could block in recv and hold up the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    std::size_t connection = accepted_++;
    workers_.emplace_back([this, fd, connection] { serveLoop(fd, connection); });
  }
}

void fakeHttpServer::serveLoop(int fd, std::size_t connection) {
  uniqueFd owned(fd);
  std::string buffer;
  auto fill = [&] {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  auto readRequest = [&]() -> std::optional<fakeRequest> {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    fakeRequest req;
    req.connection = connection;
    if (!parseHead(std::string_view(buffer).substr(0, end), req)) return std::nullopt;
    // Bytes after the blank line stay in buffer: they are the start of the body or even the next
    // request. With a length of 5 and 12 bytes left, 7 remain for the next call.
    buffer.erase(0, end + 4);
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    while (buffer.size() < length)
      if (!fill()) return std::nullopt;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return req;
  };

  while (std::optional<fakeRequest> req = readRequest()) {
    // Other versions, such as HTTP/1.0, get one answer and then the connection ends, whatever
    // their Connection header says.
    bool keepAlive = req->version == "HTTP/1.1";
    if (auto c = req->header("Connection"); c && sameName(*c, "close")) keepAlive = false;
    std::size_t index;
    {
      // Taking the index and appending under one lock keeps index equal to the position in
      // requests_ when connections run in parallel. Recording comes before answering, so a client
      // that has its answer will find its request listed.
      std::lock_guard hold(lock_);
      index = requests_.size();
      requests_.push_back(*req);
    }
    changed_.notify_all();
    // Called without the lock, so a script may itself call requests(), but it can run on several
    // connections at once and must guard its own state.
    fakeAnswer answer = script_ ? script_(*req, index) : fakeAnswer{};
    if (answer.delay.count() > 0 && !sleepFor(answer.delay)) break;
    if (!sendAll(fd, answerText(answer, keepAlive)) || !keepAlive) break;
  }
  // The descriptor leaves open_ while owned still holds it, so the destructor cannot shut down a
  // number that has since been reused.
  std::lock_guard hold(lock_);
  std::erase(open_, fd);
}
