#include "server/server/forwarder.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "server/config/config.h"
#include "server/server/httpclient.h"
#include "server/utils/console.h"
#include "server/utils/encoding.h"
#include "server/utils/errors.h"
#include "server/utils/metrics.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;

void initForwarder() {
  initHttpClient();
}

std::string influxBody(const serverMsg& msg, std::int64_t stamp) {
  std::string id = std::to_string(msg.id);
  std::string at = std::to_string(stamp);
  return "accelerometer,board=" + id + " value=" + std::to_string(msg.acc) + " " + at + "\n" +
         "light,board=" + id + " value=" + (msg.light ? "1" : "0") + " " + at;
}

asio::awaitable<void> sendData(const serverMsg& msg) {
  try {
    std::optional<configInflux> influx;
    {
      stateHold hold;
      influx = config.Influx;
    }
    if (!influx) co_return;

    std::int64_t stamp = nowUnixNanos();
    std::string body = influxBody(msg, stamp);
    std::string authorization =
        "Authorization: Basic " + base64Encode(influx->Username + ":" + influx->Password);
    std::string url = "http://" + influx->Domain + "/write?db=" + influx->Database;

    const auto sent = std::chrono::steady_clock::now();
    httpOutcome outcome = co_await httpPost(url, body, authorization);
    countDatabaseWrite(outcome.error                                   ? databaseOutcome::failed
                       : outcome.status >= 200 && outcome.status < 300 ? databaseOutcome::ok
                                                                       : databaseOutcome::refused,
                       std::chrono::steady_clock::now() - sent);
    errCheckPanic(outcome.error, "Failed send to influx server");
    if (outcome.status > 300) consoleError("Influx server returned code %d\n", outcome.status);
  } catch (...) {
    logPanic(std::current_exception());
  }
}
