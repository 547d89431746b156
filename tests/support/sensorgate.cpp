#include "tests/support/sensorgate.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes reserve 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift from going negative for bytes of 0x80 and up, so both
  // indexes stay within 0 to 15.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string fixtureHash(std::string_view password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws its own, so the same password gives a different
  // hash text on each call.
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
    throw std::runtime_error("crypt_gensalt_rn failed");
  crypt_data data{};
  std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), salt, &data, sizeof data);
  if (!hash || hash[0] == '*') throw std::runtime_error("crypt_rn failed");
  // The conversion to std::string copies the text out of data, which ends with this call.
  return hash;
}

std::string fixtureConfig(const std::vector<fixtureBoard>& boards,
                          const std::vector<std::pair<std::string, std::string>>& admins,
                          std::string_view influx) {
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const auto& [name, password] : admins) hashes.emplace_back(name, fixtureHash(password));
  return fixtureConfigWithHashes(boards, hashes, influx);
}

std::string fixtureConfigWithHashes(const std::vector<fixtureBoard>& boards,
                                    const std::vector<std::pair<std::string, std::string>>& hashes,
                                    std::string_view influx) {
  std::string text = "{\"admins\":{";
  bool first = true;
  for (const auto& [name, hash] : hashes) {
    if (!first) text += ",";
    first = false;
    text += "\"" + name + "\":{\"user\":\"" + name + "\",\"hash\":\"" + base64(hash) + "\"}";
  }
  text += "},\"boards\":{";
  first = true;
  for (const auto& b : boards) {
    if (!first) text += ",";
    first = false;
    text += "\"" + std::to_string(b.ID) + "\":{\"ID\":" + std::to_string(b.ID) + ",\"KEY\":\"" +
            base64(b.KEY) + "\",\"KEY16\":\"" + toHex(b.KEY) + "\",\"LastSeen\":\"" + b.LastSeen +
            (b.Sealed ? "\",\"Sealed\":true}" : "\"}");
  }
  text += "},\"secret\":\"fixtureSecretFixtureSecret\",\"influx\":";
  text += influx;
  text += "}";
  return text;
}

sensorgateProcess::sensorgateProcess(sensorgateOptions options) : options_(std::move(options)) {
  // The parent directory must exist before the link can be made inside it.
  std::filesystem::create_directories(dir.file("server"));
  std::filesystem::create_directory_symlink(SENSORGATE_SOURCE_DIR "/server/templates",
                                            dir.file("server/templates"));
  if (options_.configJson) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // mode changes and the server starts.
    std::ofstream(dir.file("config.json"), std::ios::binary) << *options_.configJson;
    ::chmod(dir.file("config.json").c_str(), 0600);
  }
  // Runs after config.json is written, so it can alter or replace that file.
  if (options_.prepare) options_.prepare(dir);
  ready = restart();
}

bool sensorgateProcess::restart() {
  // Kills and reaps a child that still runs, so two servers never share the directory.
  process.reset();
  processOptions po;
  po.workDir = dir.path();
  po.env = options_.env;
  if (options_.adminPassword)
    po.env.emplace_back("SENSORGATE_ADMIN_PASSWORD", *options_.adminPassword);
  else
    po.unsetEnv.push_back("SENSORGATE_ADMIN_PASSWORD");
  po.openFilesLimit = options_.openFilesLimit;
  std::vector<std::string> argv = options_.launcher;
  argv.push_back(SENSORGATE_BINARY);
  process = std::make_unique<childProcess>(argv, po);

  bool started = true;
  // Each wait gets the full startTimeout, so a start may take up to twice that. The whole output
  // is searched, so the two lines may come in either order.
  if (options_.waitForDeviceLink)
    started = process->waitForOutput("Service socket ready at :9000\n", options_.startTimeout);
  if (started && options_.waitForWeb)
    started = process->waitForOutput("http server started on", options_.startTimeout);
  return started;
}

std::string webGet(const tempDir& jar, const std::string& path,
                   const std::vector<std::string>& form, const std::string& method) {
  return pageRequest("127.0.0.1:9080", jar, path, form, method).body;
}

pageReply pageRequest(const std::string& origin, const tempDir& jar, const std::string& path,
                      const std::vector<std::string>& form, const std::string& method) {
  const std::string body = jar.file("body");
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-s",
                                   "-c",
                                   jar.file("jar"),
                                   "-b",
                                   jar.file("jar"),
                                   "--noproxy",
                                   "*",
                                   "-o",
                                   body,
                                   "-w",
                                   "%{http_code}"};
  if (!method.empty()) argv.insert(argv.end(), {"-X", method});
  for (const auto& field : form) {
    argv.push_back("--data-urlencode");
    argv.push_back(field);
  }
  argv.push_back("http://" + origin + path);
  childProcess curl(argv);
  curl.wait(20s);
  pageReply answer;
  answer.status = std::atoi(curl.output().c_str());
  std::ifstream in(body, std::ios::binary);
  answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(body);
  return answer;
}

std::optional<std::chrono::milliseconds> decodesWithin(sensorgateProcess& server,
                                                       const std::string& host, std::uint16_t id,
                                                       const std::string& key,
                                                       std::chrono::milliseconds limit) {
  // Values of their own, so that an earlier line of the server cannot be taken for this one.
  static std::atomic<std::uint32_t> acc = 1000;
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < limit) {
    const std::uint32_t mine = ++acc;
    uniqueFd fd = connectTcp(host, 9000);
    if (fd && sendAll(fd.get(), buildFrame(id, key, boardPlaintext(mine, 1))) &&
        server.waitForOutput("ACC: " + std::to_string(mine) + ", LIGHT: true\n", 50ms))
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
  }
  return std::nullopt;
}

std::string aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher || iv.size() != 16 || plaintext.size() % 16 != 0)
    throw std::invalid_argument("aesCbcEncrypt: bad key, iv or plaintext length");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1)
    throw std::runtime_error("aesCbcEncrypt: OpenSSL failed");
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

std::string frameHeader(std::uint16_t id, std::uint16_t length) {
  std::string h(4, '\0');
  // Low byte first: id 42 and length 32 give the bytes 2a 00 20 00.
  h[0] = static_cast<char>(id & 0xff);
  h[1] = static_cast<char>(id >> 8);
  h[2] = static_cast<char>(length & 0xff);
  h[3] = static_cast<char>(length >> 8);
  return h;
}

std::string buildFrame(std::uint16_t id, std::string_view key, std::string_view plaintext,
                       std::string_view iv) {
  std::string payload(iv);
  payload += aesCbcEncrypt(key, iv, plaintext);
  // The length covers iv and ciphertext but not the header: a 16-byte plaintext gives length 32
  // and a frame of 36 bytes.
  return frameHeader(id, static_cast<std::uint16_t>(payload.size())) + payload;
}

std::string boardPlaintext(std::uint32_t acc, std::uint8_t light) {
  std::string p(16, '\0');
  // Byte i takes bits 8*i and up, so acc 5 becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((acc >> (8 * i)) & 0xff);
  p[4] = static_cast<char>(light);
  return p;
}

std::string buildSealedFrame(std::uint16_t id, std::string_view key, std::uint64_t counter,
                             std::string_view plaintext) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (!cipher || plaintext.size() > 65535 - 24)
    throw std::invalid_argument("buildSealedFrame: bad key or plaintext length");
  std::string frame = frameHeader(id, static_cast<std::uint16_t>(plaintext.size() + 24));
  unsigned char nonce[12] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8)};
  for (int i = 0; i < 8; ++i) {
    frame.push_back(static_cast<char>(counter >> (8 * i)));
    nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string sealed(plaintext.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                        reinterpret_cast<const unsigned char*>(frame.data()), 4) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), out, &n,
                         reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + plaintext.size()) != 1)
    throw std::runtime_error("buildSealedFrame: OpenSSL failed");
  return frame + sealed;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
