#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/sensorgate.h"

/// One answer of the web interface as a plain client sees it.
struct webAnswer {
  int status = 0;  ///< 0 when no answer came
  std::string headers;
  std::string body;
};

/// One HTTP/1.1 request to 127.0.0.1:9080 on a connection of its own (from the address source
/// when given); cookie is the session cookie's value, body a url-encoded form.
inline webAnswer webRequest(std::string_view method, std::string_view target,
                            std::string_view body = {}, std::string_view cookie = {},
                            std::chrono::milliseconds timeout = 10s,
                            const std::string& source = {}) {
  webAnswer answer;
  uniqueFd fd = connectTcp("127.0.0.1", 9080, timeout, source);
  if (!fd) return answer;
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nConnection: close\r\n";
  if (!cookie.empty()) request += "Cookie: session=" + std::string(cookie) + "\r\n";
  if (!body.empty() || method == "POST")
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (!sendAll(fd.get(), request)) return answer;
  std::string raw = readUntilClosed(fd.get(), timeout);
  auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.headers = raw.substr(0, end + 2);
  answer.body = raw.substr(end + 4);
  return answer;
}

/// The value of the cookie of that name that an answer sets; "" when it sets none.
inline std::string cookieOf(const webAnswer& answer, std::string_view name = "session") {
  const std::string field = "Set-Cookie: " + std::string(name) + "=";
  auto at = answer.headers.find(field);
  if (at == std::string::npos) return {};
  at += field.size();
  return answer.headers.substr(at, answer.headers.find_first_of(";\r", at) - at);
}

/// The value of the session cookie that an answer sets; "" when it sets none.
inline std::string sessionCookieOf(const webAnswer& answer) {
  return cookieOf(answer);
}

/// Sends raw bytes on a connection of their own to host:9080 (from source when given) and reads
/// the answer until the server closes.
inline webAnswer webExchange(const std::string& raw, const std::string& host = "127.0.0.1",
                             const std::string& source = {},
                             std::chrono::milliseconds timeout = 10s) {
  webAnswer answer;
  uniqueFd fd = connectTcp(host, 9080, timeout, source);
  if (!fd || !sendAll(fd.get(), raw)) return answer;
  std::string got = readUntilClosed(fd.get(), timeout);
  auto end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.") || got.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::atoi(got.c_str() + 9);
  answer.headers = got.substr(0, end + 2);
  answer.body = got.substr(end + 4);
  return answer;
}

/// A login form post for admin with password, carrying the cookies given ("name=value; ...").
inline std::string loginPost(std::string_view password, std::string_view cookies = {},
                             std::string_view user = "admin") {
  const std::string form = "username=" + std::string(user) + "&password=" + std::string(password);
  std::string raw =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n";
  if (!cookies.empty()) raw += "Cookie: " + std::string(cookies) + "\r\n";
  return raw + "\r\n" + form;
}

/// Makes every address of the IPv6 prefix (such as "fd00::/48") local to this network
/// namespace, so that connections may come from any of them.
inline bool addLocalRoute(const std::string& prefix) {
  const std::string command = "ip -6 route replace local " + prefix + " dev lo 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

/// The session cookie of a successful login; "" on failure.
inline std::string loginCookie(std::chrono::milliseconds timeout = 10s,
                               std::string_view user = "admin",
                               std::string_view password = testAdminPassword) {
  auto answer = webRequest("POST", "/login",
                           "username=" + std::string(user) + "&password=" + std::string(password),
                           {}, timeout);
  return answer.status == 307 ? sessionCookieOf(answer) : std::string();
}

/// Closes with a reset instead of an orderly shutdown, the way a vanished peer looks.
inline void resetConnection(uniqueFd& fd) {
  linger hard{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.reset();
}

/// Number of descriptors the process holds open.
inline int openDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  int count = 0;
  while (auto* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

/// True in a sanitizer build, whose quarantine keeps freed memory resident.
inline bool sanitized() {
#if defined(SENSORGATE_ADDRESS_SANITIZER)
  return true;
#else
  return false;
#endif
}

/// The most memory the process has held resident so far (VmHWM).
inline std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

/// Waits until the process holds at most limit descriptors; the last count seen.
inline int waitForDescriptors(pid_t pid, int limit, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  int count = openDescriptors(pid);
  while (count > limit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    count = openDescriptors(pid);
  }
  return count;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Sends one frame of board id with the reading on a new connection, then closes it.
inline bool sendReading(std::uint16_t id, std::string_view key, std::uint32_t acc) {
  uniqueFd fd = connectTcp("127.0.0.1", 9000);
  return fd && sendAll(fd.get(), buildFrame(id, key, boardPlaintext(acc, 1)));
}
