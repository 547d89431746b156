// Linked into sensorgate-curl only: before main runs, the forwarder's transport becomes the libcurl
// client, so that bench/run measures the whole server on either client.

#include "bench/curlclient.h"

namespace {

struct chooseLibcurl {
  chooseLibcurl() {
    curlclient::initHttpClient();  // before any thread starts
    chooseForwarderTransport(curlclient::curlHttpTransport);
  }
};

const chooseLibcurl chosen;

}  // namespace
