#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

/// The administrator password the fixtures start the server with.
inline constexpr const char* testAdminPassword = "fixture-admin-pw";

/// A bcrypt hash (version 2a) of password, by default at cost 4: cheap enough for fixture
/// configs.
std::string fixtureHash(std::string_view password, int cost = 4);

/// A board for fixtureConfig.
struct fixtureBoard {
  std::uint16_t ID = 0;
  std::string KEY;  ///< raw key bytes; any length (the server decides what it accepts)
  std::string LastSeen = "1970-01-01T00:00:00Z";
  bool Sealed = false;  ///< written as "Sealed":true when set
};

/// A config.json text: the account "admin" (and any further accounts given as name → password),
/// each with a cost-4 hash, the boards, a fixed secret, and influx (a JSON value, "null" for none).
std::string fixtureConfig(
    const std::vector<fixtureBoard>& boards,
    const std::vector<std::pair<std::string, std::string>>& admins = {{"admin", testAdminPassword}},
    std::string_view influx = "null");

/// fixtureConfig with the accounts' hash texts given as they are (name → hash text).
std::string fixtureConfigWithHashes(const std::vector<fixtureBoard>& boards,
                                    const std::vector<std::pair<std::string, std::string>>& hashes,
                                    std::string_view influx = "null");

/// How a server under test is started.
struct sensorgateOptions {
  std::optional<std::string> configJson;  ///< written as config.json; none: no file
  /// The initial administrator password; none: SENSORGATE_ADMIN_PASSWORD is left unset.
  std::optional<std::string> adminPassword = std::string(testAdminPassword);
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<rlim_t> openFilesLimit;
  /// Runs the server through this command (an absolute path and its arguments; the server's
  /// path is appended), such as a shell that prepares a mount first.
  std::vector<std::string> launcher;
  /// Runs on the working directory before the server starts (to plant files, say).
  std::function<void(const tempDir&)> prepare;
  bool waitForDeviceLink = true;  ///< wait for "Service socket ready at :9000"
  /// Also wait for the web server's started line, so that it cannot land amid the lines a test
  /// reads.
  bool waitForWeb = true;
  std::chrono::milliseconds startTimeout = 15s;
};

/// A sensorgate binary running in a fresh working directory with server/templates linked in.
struct sensorgateProcess {
  tempDir dir;
  std::unique_ptr<childProcess> process;
  bool ready = false;  ///< the lines waited for appeared

  explicit sensorgateProcess(sensorgateOptions options = {});

  /// Starts the binary again in the same directory, after the last one ended (or to end it with
  /// SIGKILL first); true once it is ready as the options ask.
  bool restart();

  std::string output() const { return process->output(); }
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    return process->waitForOutput(needle, timeout);
  }

 private:
  sensorgateOptions options_;
};

/// The body of one request to the web interface on 127.0.0.1:9080 (by curl), with the cookie jar
/// in jar: a POST of the url-encoded fields when there are any, else a GET; method, when given,
/// replaces either.
std::string webGet(const tempDir& jar, const std::string& path,
                   const std::vector<std::string>& form = {}, const std::string& method = {});

/// The status and body of one web request.
struct pageReply {
  int status = 0;  ///< 0 when no answer came
  std::string body;
};

/// webGet to the web interface at origin ("10.77.1.2:9080"), with the answer's status.
pageReply pageRequest(const std::string& origin, const tempDir& jar, const std::string& path,
                      const std::vector<std::string>& form = {}, const std::string& method = {});

/// Sends readings of the board to the device link at host:9000, one connection each, until the
/// server prints one as decoded or limit passes: the time it took.
std::optional<std::chrono::milliseconds> decodesWithin(sensorgateProcess& server,
                                                       const std::string& host, std::uint16_t id,
                                                       const std::string& key,
                                                       std::chrono::milliseconds limit);

/// AES-CBC encryption of plaintext (a whole number of blocks; no padding is added) under key
/// (16, 24 or 32 bytes) with iv (16 bytes).
std::string aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);

/// The 4-byte frame header: id and length, both little-endian.
std::string frameHeader(std::uint16_t id, std::uint16_t length);

/// A whole frame: header, iv, and the AES-CBC ciphertext of plaintext under key.
std::string buildFrame(std::uint16_t id, std::string_view key, std::string_view plaintext,
                       std::string_view iv = std::string_view("0123456789abcdef", 16));

/// The board's 16-byte plaintext: acc little-endian, the light byte, zero padding.
std::string boardPlaintext(std::uint32_t acc, std::uint8_t light);

/// Lower-case hex of bytes, for comparing with printed lines.
std::string toHex(std::string_view bytes);
/// The bytes of hexadecimal text.
std::string fromHex(std::string_view hex);

/// A whole sealed frame, made with OpenSSL: header (id, length 24 + the plaintext's), counter,
/// the AES-GCM ciphertext of plaintext under key (16, 24 or 32 bytes) and the tag. Any plaintext
/// length up to the longest payload, so that too short ones can be made too.
std::string buildSealedFrame(std::uint16_t id, std::string_view key, std::uint64_t counter,
                             std::string_view plaintext);
