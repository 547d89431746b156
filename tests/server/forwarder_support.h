#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "bench/curlclient.h"
#include "server/config/config.h"
#include "server/server/forwarder.h"
#include "server/server/transport.h"
#include "tests/support/capture.h"

/// The transports the forwarder's tests run on: ours, and the libcurl client it replaced.
inline const httpTransport* const forwarderTransports[] = {&ownHttpTransport,
                                                           &curlclient::curlHttpTransport};

/// A test suite of the forwarder run once on each transport, each chosen for the life of a test.
class transportTest : public ::testing::TestWithParam<const httpTransport*> {
 protected:
  void SetUp() override { chooseForwarderTransport(*GetParam()); }
  void TearDown() override { chooseForwarderTransport(ownHttpTransport); }
};

/// Names a test's instance by its transport ("ours", "libcurl").
inline std::string transportName(const ::testing::TestParamInfo<const httpTransport*>& info) {
  return info.param->Name;
}

/// Runs the transportTest suite named suite on every transport.
#define SENSORGATE_ON_EVERY_TRANSPORT(suite)                                            \
  INSTANTIATE_TEST_SUITE_P(Transports, suite, ::testing::ValuesIn(forwarderTransports), \
                           transportName)

/// Puts the database settings into the live configuration.
inline void setInflux(std::optional<configInflux> influx) {
  stateHold hold;
  config.Influx = std::move(influx);
}

inline boost::asio::awaitable<void> sendInTurn(const std::vector<serverMsg>& msgs) {
  for (const serverMsg& msg : msgs) co_await sendData(msg);
}

/// Sends the messages one after the other on a fresh io_context; what was printed meanwhile.
inline std::string forwardInTurn(const std::vector<serverMsg>& msgs) {
  stdoutCapture out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, sendInTurn(msgs), boost::asio::detached);
  io.run();
  return out.text();
}

/// Sends one message; what was printed.
inline std::string forwardOne(serverMsg msg = {7, 513, true}) {
  return forwardInTurn({msg});
}

/// Sets (or, with a null value, removes) an environment variable for the life of the object.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;
  ~scopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Clears every proxy variable the HTTP client might read, for the life of the object.
struct noProxyEnv {
  scopedEnv vars[8] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                       {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                       {"ALL_PROXY", nullptr},   {"all_proxy", nullptr}};
};
