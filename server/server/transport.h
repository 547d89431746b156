#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/utils/errors.h"

/// What one exchange with an HTTP server came to: the status of the last answer, or the failure.
struct httpOutcome {
  errorValue error;  ///< why no answer came ("POST URL: reason"); absent when one did
  long status = 0;   ///< the status of the last answer
};

/// An HTTP client as the forwarder needs one: Post sends a write and waits for its outcome, as
/// httpPost (httpclient.h) says; ShareConnections shares its connections out between this many
/// event loops, before the first request. Plain function pointers: one indirect call a request.
struct httpTransport {
  const char* Name;
  boost::asio::awaitable<httpOutcome> (*Post)(const std::string& url, const std::string& body,
                                              const std::string& authorization,
                                              std::chrono::milliseconds limit);
  void (*ShareConnections)(unsigned pools);
};

/// The server's own client (httpclient.h).
extern const httpTransport ownHttpTransport;

/// The client the forwarder writes with: ownHttpTransport unless another was chosen.
const httpTransport& forwarderTransport();

/// Makes transport the forwarder's client from the next request on (the tests and benchmarks
/// measure others; the server keeps its own). Call while no loop sends.
void chooseForwarderTransport(const httpTransport& transport);
