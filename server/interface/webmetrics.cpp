#include "server/interface/webmetrics.h"

constinit webSeries webMetrics;

void registerWebMetrics(metricsRegistry& registry) {
  registry.listener(webMetrics.Listener);
  registry.counters("sensorgate_web_requests_total",
                    "Requests answered by the web interface, by status class.", webMetrics.Requests,
                    "class", {"1xx", "2xx", "3xx", "4xx", "5xx"});
  registry.counters("sensorgate_logins_total", "Login attempts, by outcome.", webMetrics.Logins,
                    "outcome", {"succeeded", "failed"});
}
