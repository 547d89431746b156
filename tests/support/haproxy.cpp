#include "tests/support/haproxy.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const std::string haproxyPath = "/usr/sbin/haproxy";

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// HAProxy's time format: a number and an optional unit, milliseconds when there is none.
std::chrono::milliseconds parseHaproxyTime(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const long long n = digits == 0 ? -1 : std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  const std::map<std::string, long long> scale = {{"", 1},          {"us", 0},     {"ms", 1},
                                                  {"s", 1000},      {"m", 60'000}, {"h", 3'600'000},
                                                  {"d", 86'400'000}};
  const auto found = scale.find(unit);
  if (n < 0 || found == scale.end()) return std::chrono::milliseconds(-1);
  return std::chrono::milliseconds(n * found->second);
}

}  // namespace

std::string shippedHaproxyConfig(std::string_view name) {
  std::ifstream in(std::string(SENSORGATE_SOURCE_DIR) + "/deploy/haproxy/" + std::string(name));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string haproxyTestConfig(std::string_view shipped, const haproxyTestSettings& settings,
                              const std::string& statsSocket) {
  std::string out = "global\n    stats socket " + statsSocket +
                    " mode 600 level admin\n    log stderr format raw local0\n    maxconn 4000\n";
  std::istringstream in{std::string(shipped)};
  bool inGlobal = false;
  std::size_t server = 0;
  for (std::string line; std::getline(in, line);) {
    const bool sectionStart = !line.empty() && line[0] != ' ' && line[0] != '#';
    if (sectionStart) inGlobal = words(line).front() == "global";
    if (inGlobal) continue;
    const std::vector<std::string> w = words(line);
    if (w.size() >= 3 && w[0] == "timeout" && settings.timeouts.contains(w[1])) {
      line = "    timeout " + w[1] + " " + settings.timeouts.at(w[1]);
    } else if (w.size() >= 3 && w[0] == "server") {
      if (server >= settings.servers.size()) continue;
      const std::string port = w[2].substr(w[2].rfind(':'));
      line = "    server " + w[1] + " " + settings.servers[server++] + port;
      for (std::size_t i = 3; i < w.size(); ++i) line += " " + w[i];
    }
    out += line + "\n";
  }
  return out;
}

std::map<std::string, std::chrono::milliseconds> haproxyTimeouts(std::string_view config) {
  std::map<std::string, std::chrono::milliseconds> out;
  std::istringstream in{std::string(config)};
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = words(line);
    if (w.size() >= 3 && w[0] == "timeout") out[w[1]] = parseHaproxyTime(w[2]);
  }
  return out;
}

haproxyCheck checkHaproxyConfig(const std::string& path) {
  childProcess check({haproxyPath, "-c", "-f", path});
  haproxyCheck result;
  result.status = check.wait(20s);
  result.output = check.output();
  return result;
}

haproxyProcess::haproxyProcess(std::string_view shipped, const haproxyTestSettings& settings) {
  config_ = haproxyTestConfig(shipped, settings, dir_.file("admin.sock"));
  {
    std::ofstream file(dir_.file("haproxy.cfg"));
    file << config_;
  }
  // -db: in the foreground, not as a daemon; its messages and connection log on our pipe.
  process_ = std::make_unique<childProcess>(
      std::vector<std::string>{haproxyPath, "-db", "-f", dir_.file("haproxy.cfg")});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !process_->wait(0ms)) {
    if (command("show info").find("Pid:") != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string haproxyProcess::command(std::string_view line) const {
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.file("admin.sock");
  if (!fd || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  if (!sendAll(fd.get(), std::string(line) + "\n")) return {};
  return readUntilClosed(fd.get(), 5s);
}

std::string haproxyProcess::serverStat(std::string_view backend, std::string_view server,
                                       std::string_view column) const {
  // CSV, one line per proxy and server: the name of the proxy, of the server, …; the column is
  // found by the header line's names.
  std::istringstream in(command("show stat"));
  std::size_t wanted = std::string::npos;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    if (line.rfind("# ", 0) == 0) {
      cells[0] = cells[0].substr(2);
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i] == column) wanted = i;
      continue;
    }
    if (cells.size() > wanted && cells[0] == backend && cells[1] == server) return cells[wanted];
  }
  return {};
}

bool haproxyProcess::waitForServerStatus(std::string_view backend, std::string_view server,
                                         std::string_view want,
                                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (serverStat(backend, server, "status").rfind(want, 0) == 0) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int haproxyProcess::connections(std::string_view backend, std::string_view server) const {
  return std::atoi(serverStat(backend, server, "scur").c_str());
}

bool haproxyProcess::waitForConnections(std::string_view backend, std::string_view server,
                                        int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (connections(backend, server) == count) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}
