#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

/// The environment variable that names the metrics listener's address ("127.0.0.1:9102"); the
/// listener exists only when it is set.
inline constexpr const char* metricsAddressEnv = "SENSORGATE_METRICS_ADDR";

/// Longest request head the metrics listener reads; a longer one is answered 431.
inline constexpr std::size_t metricsHeadLimit = 8192;

/// Length of the request head at the start of data, up to and including the blank line that ends
/// it (CRLF or bare LF line ends); 0 while it is incomplete.
std::size_t requestHeadLength(std::string_view data);

/// The whole HTTP/1.1 answer to one request head: GET or HEAD of /metrics (the series in the
/// Prometheus text format) and /healthz (200 "ok" or 503 with the reasons); 404 for another
/// path, 405 for another method, 400 for a head that is not HTTP/1.x. Every answer closes the
/// connection.
std::string answerMetricsRequest(std::string_view head);

/// Serves the metrics and the health check on address, apart from the web interface and without
/// its login: nothing there changes anything. A listener that cannot be opened is reported, and
/// the rest of the server goes on without it.
boost::asio::awaitable<void> serveMetrics(std::string address);
