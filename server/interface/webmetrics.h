#pragma once

#include <cstddef>

#include "server/utils/metrics.h"

// The web interface's series: its listener, the requests it answered and the logins.

/// The class of an answer's status, 1xx to 5xx.
enum class statusClass { informational, success, redirect, clientError, serverError };

/// How a login attempt ended.
enum class loginOutcome { succeeded, failed };

/// The web interface's series, process-wide.
struct webSeries {
  listenerState Listener{"web"};
  metricCounters<statusClass, 5> Requests;
  metricCounters<loginOutcome, 2> Logins;
};
extern webSeries webMetrics;

/// A web request was answered with status.
inline void countWebRequest(unsigned status) {
  const unsigned kind = status / 100;
  if (kind >= 1 && kind <= 5) webMetrics.Requests.add(static_cast<statusClass>(kind - 1));
}
inline void countLogin(bool succeeded) {
  webMetrics.Logins.add(succeeded ? loginOutcome::succeeded : loginOutcome::failed);
}

/// Adds the web interface's series and its listener to the registry.
void registerWebMetrics(metricsRegistry& registry);
