#include "tests/support/influx.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "server/utils/encoding.h"
#include "tests/support/fakehttp.h"

namespace json = boost::json;

simpleAnswer simpleRequest(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view body, std::string_view authorization) {
  return simpleRequestTo("127.0.0.1", port, method, target, body, authorization);
}

simpleAnswer simpleRequestTo(const std::string& host, std::uint16_t port, std::string_view method,
                             std::string_view target, std::string_view body,
                             std::string_view authorization) {
  simpleAnswer answer;
  uniqueFd fd = connectTcp(host, port, 2s);
  if (!fd) return answer;
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n" +
                     "Host: " + host + ":" + std::to_string(port) + "\r\n";
  if (!authorization.empty()) text += "Authorization: " + std::string(authorization) + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Type: application/x-www-form-urlencoded\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  if (!sendAll(fd.get(), text)) return answer;
  std::string reply = readUntilClosed(fd.get(), 30s);
  if (reply.rfind("HTTP/", 0) != 0 || reply.size() < 12) return answer;
  answer.status = std::stoi(reply.substr(9, 3));
  if (auto end = reply.find("\r\n\r\n"); end != std::string::npos)
    answer.body = reply.substr(end + 4);
  return answer;
}

std::string queryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift within 0 to 15 for non-ASCII text too. A space, 0x20, becomes
  // %20 and '=', 0x3D, becomes %3D.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

influxServer::influxServer(influxOptions options) : options_(std::move(options)) {
  if (options_.httpPort == 0) options_.httpPort = freeLoopbackPort();
  std::uint16_t rpcPort = freeLoopbackPort();
  const std::string& d = dir_.path();
  {
    std::ofstream conf(dir_.file("influxdb.conf"));
    conf << "reporting-enabled = false\n"
         << "bind-address = \"127.0.0.1:" << rpcPort << "\"\n"
         << "[meta]\n  dir = \"" << d << "/meta\"\n"
         << "[data]\n  dir = \"" << d << "/data\"\n  wal-dir = \"" << d << "/wal\"\n"
         << "  query-log-enabled = false\n"
         << "[monitor]\n  store-enabled = false\n"
         << "[http]\n  bind-address = \"" << options_.httpHost << ":" << options_.httpPort << "\"\n"
         << "  auth-enabled = " << (options_.auth ? "true" : "false") << "\n"
         << "  log-enabled = false\n";
  }
  start();
}

bool influxServer::start() {
  process_ = std::make_unique<childProcess>(
      std::vector<std::string>{programOnPath("influxd"), "run", "-config",
                               dir_.file("influxdb.conf"), "-pidfile", dir_.file("influxd.pid")});

  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (simpleRequest(options_.httpPort, "GET", "/ping").status != 204) {
    if (std::chrono::steady_clock::now() > deadline || process_->wait(0ms)) return ready_ = false;
    std::this_thread::sleep_for(50ms);
  }
  if (options_.auth) {
    // The first user may be made without credentials; it must be an admin. Made again after a
    // restart, which changes nothing.
    std::string create = std::string("CREATE USER ") + influxAdminUser + " WITH PASSWORD '" +
                         influxAdminPassword + "' WITH ALL PRIVILEGES";
    if (query(create).status != 200) return ready_ = false;
  }
  ready_ = options_.database.empty() || query("CREATE DATABASE " + options_.database).status == 200;
  return ready_;
}

influxServer::~influxServer() {
  stop();
}

void influxServer::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  // SIGTERM gets 10 seconds to work before SIGKILL is sent; the last wait then collects the killed
  // process.
  if (!process_->wait(10s)) process_->signal(SIGKILL);
  process_->wait(5s);
}

void influxServer::pause() {
  if (process_) process_->signal(SIGSTOP);
}

void influxServer::resume() {
  if (process_) process_->signal(SIGCONT);
}

std::string influxServer::output() const {
  return process_ ? process_->output() : std::string();
}

std::string influxServer::domain() const {
  return "127.0.0.1:" + std::to_string(options_.httpPort);
}

std::string influxServer::authorization() const {
  if (!options_.auth) return {};
  return "Basic " + base64Encode(std::string(influxAdminUser) + ":" + influxAdminPassword);
}

simpleAnswer influxServer::query(std::string_view statement) const {
  return simpleRequest(options_.httpPort, "POST", "/query", "q=" + queryEscape(statement),
                       authorization());
}

std::vector<influxPoint> influxServer::points(std::string_view measurement,
                                              std::string_view database) const {
  if (database.empty()) database = options_.database;
  // epoch=ns makes the server return times as integers; by default they are text, which to_number
  // below could not convert.
  std::string target = "/query?db=" + queryEscape(database) +
                       "&epoch=ns&q=" + queryEscape("SELECT * FROM " + std::string(measurement));
  simpleAnswer answer = simpleRequest(options_.httpPort, "GET", target, {}, authorization());
  std::vector<influxPoint> points;
  if (answer.status != 200) return points;
  boost::system::error_code ec;
  json::value doc = json::parse(answer.body, ec);
  if (ec || !doc.is_object()) return points;
  // A measurement without points yields a result with no series, so the lookup finds nothing and
  // the list stays empty. Only the first series of the first result is read.
  const json::value* series = doc.find_pointer("/results/0/series/0", ec);
  if (!series || !series->is_object()) return points;
  const json::array& columns = series->at("columns").as_array();
  // Columns are found by name, since SELECT * decides their order; -1 marks an absent one, whose
  // field keeps its default. Columns time, board, value give 0, 1 and 2.
  int timeAt = -1, boardAt = -1, valueAt = -1;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    json::string_view name = columns[i].as_string();
    if (name == "time") timeAt = static_cast<int>(i);
    if (name == "board") boardAt = static_cast<int>(i);
    if (name == "value") valueAt = static_cast<int>(i);
  }
  for (const json::value& row : series->at("values").as_array()) {
    const json::array& cells = row.as_array();
    influxPoint p;
    if (timeAt >= 0) p.time = cells[timeAt].to_number<std::int64_t>();
    // A point written without the tag has null in this cell, and board then stays empty.
    if (boardAt >= 0 && cells[boardAt].is_string()) p.board = cells[boardAt].as_string().c_str();
    if (valueAt >= 0) p.value = cells[valueAt].to_number<double>();
    points.push_back(p);
  }
  return points;
}
