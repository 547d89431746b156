#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

/// The answer to one plain HTTP/1.0 request.
struct simpleAnswer {
  int status = 0;  ///< 0 when no answer came
  std::string body;
};

/// Sends one request to 127.0.0.1:port and reads the answer until the server closes.
/// authorization is a whole header value ("Basic ..."), or empty for none.
simpleAnswer simpleRequest(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view body = {}, std::string_view authorization = {});
/// The same to host:port (a numeric address), such as a server in another network namespace.
simpleAnswer simpleRequestTo(const std::string& host, std::uint16_t port, std::string_view method,
                             std::string_view target, std::string_view body = {},
                             std::string_view authorization = {});

/// Percent-encoding of a query parameter value.
std::string queryEscape(std::string_view text);

/// How an InfluxDB server under test is set up.
struct influxOptions {
  std::string database = "sensors";  ///< created at start; empty for none
  bool auth = false;                 ///< require credentials; the admin user is then created
  std::uint16_t httpPort = 0;        ///< 0: a free loopback port
  /// Where the HTTP port listens: loopback, or "0.0.0.0" for servers in other network namespaces
  /// (it is always reached on 127.0.0.1 from here).
  std::string httpHost = "127.0.0.1";
};

inline constexpr const char* influxAdminUser = "dbadmin";
inline constexpr const char* influxAdminPassword = "dbadmin-pw";

/// One point read back from the database.
struct influxPoint {
  std::int64_t time = 0;  ///< nanoseconds since the Unix epoch
  std::string board;      ///< the "board" tag
  double value = 0;
};

/// A real influxd in a temporary directory on loopback, stopped (SIGTERM) on destruction.
class influxServer {
 public:
  explicit influxServer(influxOptions options = {});
  influxServer(const influxServer&) = delete;
  influxServer& operator=(const influxServer&) = delete;
  ~influxServer();

  /// True once /ping answered and the database (and user) were made.
  bool ready() const { return ready_; }
  std::uint16_t port() const { return options_.httpPort; }
  /// "127.0.0.1:port", the text for the Domain setting.
  std::string domain() const;
  /// The Basic authorization value of the admin user (empty without auth).
  std::string authorization() const;

  /// The points of a measurement in the database (the one made at start by default), oldest
  /// first.
  std::vector<influxPoint> points(std::string_view measurement,
                                  std::string_view database = {}) const;
  /// Runs an InfluxQL statement through POST /query.
  simpleAnswer query(std::string_view statement) const;

  /// Stops the server now and waits for it to end.
  void stop();
  /// Freezes the server (SIGSTOP): connections are taken by the kernel, nothing is answered.
  void pause();
  /// Lets a frozen server go on (SIGCONT).
  void resume();
  /// Starts it again after stop(), with its data and port; true once it answers.
  bool start();
  /// The server's own output so far.
  std::string output() const;

 private:
  influxOptions options_;
  tempDir dir_;
  std::unique_ptr<childProcess> process_;
  bool ready_ = false;
};
