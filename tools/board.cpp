// sensorgate-board: sends encrypted board frames to the device link, from one connection or from
// many at once (it doubles as the load generator). One thread drives every connection through
// epoll, so hundreds of busy connections cost next to nothing.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;

// Written by the signal handler and read by the main loop. A handler may store to this type, and
// volatile makes the loop read it afresh on each pass.
volatile sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

struct boardOptions {
  std::uint16_t id = 0;
  bool haveId = false;
  std::string key;
  std::string host = "127.0.0.1";
  std::string port = "9000";
  std::uint32_t acc = 0;
  std::int64_t accStep = 0;
  std::uint8_t light = 0;
  bool lightToggle = false;
  std::uint64_t count = 1;
  std::uint64_t intervalMs = 0;
  std::uint64_t connections = 1;
  bool sealed = false;
  bool reconnect = false;
  std::string counterFile;  // empty: sensorgate-board-ID.boot in the working directory
};

const char usage[] =
    "usage: sensorgate-board --id N --key HEX [options]\n"
    "Sends encrypted frames (accelerometer value and light flag) to the board port.\n"
    "\n"
    "  --id N            board ID, 0 to 65535\n"
    "  --key HEX         the board's AES key: 32, 48 or 64 hex digits\n"
    "  --host H          server address (default 127.0.0.1)\n"
    "  --port P          server port (default 9000)\n"
    "  --acc N           accelerometer value of the first frame (default 0)\n"
    "  --acc-step N      added to the value for each further frame (default 0)\n"
    "  --light 0|1       light flag (default 0)\n"
    "  --light-toggle    flip the light flag on every frame\n"
    "  --count N         frames per connection (default 1; 0 sends for ever)\n"
    "  --interval-ms N   pause between the frames of a connection (default 0)\n"
    "  --connections N   parallel connections (default 1)\n"
    "  --reconnect       when the server closes a connection, open a new one and go on\n"
    "  --sealed          send sealed frames (authenticated, with a frame counter), for a board\n"
    "                    set to them; one connection\n"
    "  --counter-file F  where --sealed keeps its boot count, the high half of the counter\n"
    "                    (default sensorgate-board-ID.boot)\n"
    "  --help            this text\n";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "sensorgate-board: %s\n", text.c_str());
  std::exit(1);
}

// from_chars may stop early, so the end pointer must reach the end of the text: "12x" fails. A
// value too wide for T, such as 65536 for 16 bits, comes back as an error code. Bad input never
// returns to the caller, since fail exits.
template <class T>
T parseNumber(std::string_view name, std::string_view text, T low, T high) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high)
    fail("invalid value for " + std::string(name) + ": \"" + std::string(text) + "\"");
  return value;
}

// Two digits make one byte, so "0aff" gives 0x0a and 0xff. Empty text yields an empty string, not
// nullopt; the key length check in parseOptions rejects it.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // "1g" parses as 1 and stops after one character, so only the end pointer reveals the bad
    // second digit.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

boardOptions parseOptions(int argc, char** argv) {
  boardOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (arg == "--light-toggle") {
      o.lightToggle = true;
      continue;
    }
    if (arg == "--sealed") {
      o.sealed = true;
      continue;
    }
    if (arg == "--reconnect") {
      o.reconnect = true;
      continue;
    }
    if (i + 1 >= argc) fail("missing value for " + std::string(arg) + "\n" + usage);
    std::string_view value = argv[++i];
    if (arg == "--id") {
      o.id = parseNumber<std::uint16_t>(arg, value, 0, 65535);
      o.haveId = true;
    } else if (arg == "--key") {
      auto key = decodeHex(value);
      if (!key || (key->size() != 16 && key->size() != 24 && key->size() != 32))
        fail("--key needs 32, 48 or 64 hex digits");
      o.key = *key;
    } else if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      parseNumber<std::uint16_t>(arg, value, 1, 65535);
      o.port = value;
    } else if (arg == "--acc") {
      o.acc = parseNumber<std::uint32_t>(arg, value, 0, UINT32_MAX);
    } else if (arg == "--acc-step") {
      o.accStep = parseNumber<std::int64_t>(arg, value, INT32_MIN, INT32_MAX);
    } else if (arg == "--light") {
      o.light = parseNumber<std::uint8_t>(arg, value, 0, 1);
    } else if (arg == "--count") {
      o.count = parseNumber<std::uint64_t>(arg, value, 0, UINT64_MAX);
    } else if (arg == "--interval-ms") {
      o.intervalMs = parseNumber<std::uint64_t>(arg, value, 0, 86400000);
    } else if (arg == "--connections") {
      o.connections = parseNumber<std::uint64_t>(arg, value, 1, 1000000);
    } else if (arg == "--counter-file") {
      o.counterFile = value;
    } else {
      fail("unknown option " + std::string(arg) + "\n" + usage);
    }
  }
  if (!o.haveId) fail("--id is required\n" + std::string(usage));
  if (o.key.empty()) fail("--key is required\n" + std::string(usage));
  // The server takes a board's counters only in rising order; frames of parallel connections
  // arrive in any order.
  if (o.sealed && o.connections != 1) fail("--sealed sends on one connection");
  if (o.sealed && o.counterFile.empty())
    o.counterFile = "sensorgate-board-" + std::to_string(o.id) + ".boot";
  return o;
}

// The counter of sealed frames, kept as a board's firmware keeps it: the high 32 bits are a boot
// count stored once per start (before the first frame), the low 32 bits the frames since then.
// No frame needs a write, and a board that reboots, or loses power, never sends a counter again.
class bootCounter {
 public:
  explicit bootCounter(std::string path) : path_(std::move(path)) { nextBoot(); }

  // The counter of the next frame.
  std::uint64_t next() {
    // The low half would wrap: as if the board had rebooted.
    if (frames_ > UINT32_MAX) nextBoot();
    return (std::uint64_t{boot_} << 32) | frames_++;
  }

 private:
  // Reads the stored boot count, and stores the next one durably (temporary file, fsync, rename,
  // directory fsync): a counter of the new boot may go out only once a crash cannot undo it.
  void nextBoot() {
    std::uint64_t stored = 0;
    if (std::FILE* f = std::fopen(path_.c_str(), "re")) {
      char text[32] = {};
      const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      std::string_view digits(text, n);
      while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
        digits.remove_suffix(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stored);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        fail(path_ + " does not hold a boot count");
    } else if (errno != ENOENT) {
      fail("cannot read " + path_ + ": " + std::strerror(errno));
    }
    if (stored >= UINT32_MAX)
      fail("the boot count of " + path_ + " is used up: give the board a new key");
    boot_ = static_cast<std::uint32_t>(stored + 1);
    frames_ = 0;
    const std::string temporary = path_ + ".tmp";
    const std::string text = std::to_string(boot_) + "\n";
    const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0)
      fail("cannot store the boot count in " + path_ + ": " + std::strerror(errno));
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }

  std::string path_;
  std::uint32_t boot_ = 0;
  std::uint64_t frames_ = 0;
};

// Any length other than 16 or 24 selects AES-256, which relies on parseOptions admitting only 16,
// 24 and 32 bytes.
const EVP_CIPHER* cipherFor(std::size_t keyLength) {
  return keyLength == 16   ? EVP_aes_128_cbc()
         : keyLength == 24 ? EVP_aes_192_cbc()
                           : EVP_aes_256_cbc();
}

// Header (id, length 32, both little-endian), a fresh IV, and one encrypted block holding acc,
// the light byte and zero padding.
std::string makeFrame(const boardOptions& o, EVP_CIPHER_CTX* ctx, std::uint32_t acc, bool light) {
  unsigned char plain[16] = {};
  // Least significant byte first on any host: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<unsigned char>(acc >> (8 * i));
  plain[4] = light ? 1 : 0;
  unsigned char frame[4 + 16 + 16];
  frame[0] = static_cast<unsigned char>(o.id & 0xff);
  frame[1] = static_cast<unsigned char>(o.id >> 8);
  // The length covers the IV and the one cipher block but not this 4-byte header, so a whole frame
  // is 36 bytes.
  frame[2] = 32;
  frame[3] = 0;
  if (RAND_bytes(frame + 4, 16) != 1) fail("random source failed");
  int n = 0, tail = 0;
  // Padding must be off: a full 16-byte plaintext would otherwise gain a second block and run past
  // the end of frame. Without it, the n + tail check expects exactly one block. The context is
  // reused for every frame, with key and IV set anew each time.
  if (EVP_EncryptInit_ex(ctx, cipherFor(o.key.size()), nullptr,
                         reinterpret_cast<const unsigned char*>(o.key.data()), frame + 4) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, frame + 20, &n, plain, sizeof plain) != 1 ||
      EVP_EncryptFinal_ex(ctx, frame + 20 + n, &tail) != 1 || n + tail != 16)
    fail("encryption failed");
  return std::string(reinterpret_cast<char*>(frame), sizeof frame);
}

const EVP_CIPHER* sealedCipherFor(std::size_t keyLength) {
  return keyLength == 16   ? EVP_aes_128_gcm()
         : keyLength == 24 ? EVP_aes_192_gcm()
                           : EVP_aes_256_gcm();
}

// Header (id, length 29), the counter, the AES-GCM ciphertext of acc and the light byte, and the
// tag. The nonce is the ID, two zero bytes and the counter; the header is authenticated with it.
std::string makeSealedFrame(const boardOptions& o, EVP_CIPHER_CTX* ctx, std::uint64_t counter,
                            std::uint32_t acc, bool light) {
  unsigned char plain[5] = {};
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<unsigned char>(acc >> (8 * i));
  plain[4] = light ? 1 : 0;
  unsigned char frame[4 + 8 + sizeof plain + 16];
  unsigned char nonce[12] = {static_cast<unsigned char>(o.id & 0xff),
                             static_cast<unsigned char>(o.id >> 8)};
  frame[0] = nonce[0];
  frame[1] = nonce[1];
  frame[2] = sizeof frame - 4;
  frame[3] = 0;
  for (int i = 0; i < 8; ++i)
    frame[4 + i] = nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx, sealedCipherFor(o.key.size()), nullptr,
                         reinterpret_cast<const unsigned char*>(o.key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, frame, 4) != 1 ||
      EVP_EncryptUpdate(ctx, frame + 12, &n, plain, sizeof plain) != 1 ||
      EVP_EncryptFinal_ex(ctx, frame + 12 + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, frame + 12 + sizeof plain) != 1)
    fail("encryption failed");
  return std::string(reinterpret_cast<char*>(frame), sizeof frame);
}

struct boardConnection {
  int fd = -1;
  bool connected = false;
  std::uint64_t sent = 0;             // frames fully handed to the kernel
  std::string pending;                // the frame being written
  std::size_t written = 0;            // of pending
  steadyClock::time_point nextFrame;  // or, with fd -1, the next try to connect
  std::chrono::milliseconds retryPause{0};
  bool done = false;
};

// The server never sends anything, so a board connection that turns readable has been closed
// (or reset) by the other end: with --reconnect that is watched all the time, not only found by
// the next write, which the kernel would accept and the other end then drop.
std::uint32_t watchedEvents(const boardOptions& o, bool writing) {
  std::uint32_t events = writing ? std::uint32_t{EPOLLOUT} : 0;
  if (o.reconnect) events |= EPOLLIN | EPOLLRDHUP;
  return events;
}

// For messages only. An IPv6 address has colons of its own, so ::1 is shown as [::1]:9000.
std::string describeTarget(const boardOptions& o) {
  bool v6 = o.host.find(':') != std::string::npos;
  return (v6 ? "[" + o.host + "]" : o.host) + ":" + o.port;
}

// Every connection takes a descriptor, so many of them can exceed the soft limit. Raising it to
// the hard limit needs no privilege; if that fails, the run goes on and socket reports any
// shortage.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const boardOptions o = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // An endless run ends with Ctrl-C or a kill; the summary still comes out.
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  raiseOpenFilesLimit();
  const std::string target = describeTarget(o);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found); rc != 0)
    fail("cannot resolve " + target + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) fail(std::string("epoll: ") + std::strerror(errno));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);

  std::optional<bootCounter> counter;
  if (o.sealed) counter.emplace(o.counterFile);

  const auto start = steadyClock::now();
  std::vector<boardConnection> conns(o.connections);
  std::vector<std::size_t> waiting;  // idle until their next frame (or connection try) is due
  std::uint64_t reconnections = 0;

  auto connectOne = [&](std::size_t i) {
    auto& c = conns[i];
    c.connected = false;
    c.fd = socket(addresses->ai_family, addresses->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  addresses->ai_protocol);
    if (c.fd < 0) fail("cannot connect to " + target + ": " + std::strerror(errno));
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c.fd, addresses->ai_addr, addresses->ai_addrlen) != 0 && errno != EINPROGRESS)
      fail("cannot connect to " + target + ": " + std::strerror(errno));
    epoll_event ev{};
    ev.events = watchedEvents(o, true);
    ev.data.u64 = i;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev) != 0)
      fail(std::string("epoll_ctl: ") + std::strerror(errno));
  };
  // With --reconnect a lost connection is replaced at once, and a refused one tried again after
  // a pause that doubles up to 2 s. A frame cut short goes again whole on the new connection
  // (the server drops the part it got); the frames sent whole before the loss count as sent.
  auto replace = [&](std::size_t i, bool refused, const std::string& why) {
    auto& c = conns[i];
    if (!o.reconnect) fail(why);
    std::erase(waiting, i);
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.written = 0;
    if (!refused) {
      ++reconnections;
      c.retryPause = std::chrono::milliseconds(0);
      connectOne(i);
      return;
    }
    c.retryPause = std::clamp(c.retryPause * 2, std::chrono::milliseconds(100),
                              std::chrono::milliseconds(2000));
    c.nextFrame = steadyClock::now() + c.retryPause;
    waiting.push_back(i);
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    connectOne(i);
    conns[i].nextFrame = start;
  }

  const auto interval = std::chrono::milliseconds(o.intervalMs);
  std::uint64_t totalSent = 0;
  std::size_t open = conns.size();
  std::vector<epoll_event> events(std::min<std::size_t>(conns.size(), 1024));

  // Writes as much as the socket takes; false when the connection is finished.
  auto pump = [&](std::size_t i) {
    auto& c = conns[i];
    auto now = steadyClock::now();
    for (;;) {
      if (c.pending.empty()) {
        if (o.count != 0 && c.sent >= o.count) return false;
        if (now < c.nextFrame) {
          waiting.push_back(i);
          epoll_event ev{};
          ev.events = watchedEvents(o, false);
          ev.data.u64 = i;
          epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
          return true;
        }
        auto acc =
            static_cast<std::uint32_t>(o.acc + static_cast<std::uint64_t>(o.accStep) * c.sent);
        bool light = o.lightToggle ? ((o.light != 0) != (c.sent % 2 == 1)) : o.light != 0;
        c.pending = counter ? makeSealedFrame(o, ctx.get(), counter->next(), acc, light)
                            : makeFrame(o, ctx.get(), acc, light);
        c.written = 0;
      }
      ssize_t n =
          send(c.fd, c.pending.data() + c.written, c.pending.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          epoll_event ev{};
          ev.events = watchedEvents(o, true);
          ev.data.u64 = i;
          epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
          return true;
        }
        replace(i, false, "connection to " + target + " lost: " + std::strerror(errno));
        return true;
      }
      c.written += static_cast<std::size_t>(n);
      if (c.written == c.pending.size()) {
        c.pending.clear();
        c.written = 0;
        ++c.sent;
        ++totalSent;
        c.nextFrame = now + interval;
      }
    }
  };
  auto finish = [&](std::size_t i) {
    auto& c = conns[i];
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.done = true;
    --open;
  };

  while (open > 0 && !stopRequested) {
    int timeout = -1;
    if (!waiting.empty()) {
      auto next = steadyClock::time_point::max();
      for (auto i : waiting) next = std::min(next, conns[i].nextFrame);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - steadyClock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("epoll_wait: ") + std::strerror(errno));
    }
    for (int k = 0; k < n; ++k) {
      std::size_t i = events[k].data.u64;
      auto& c = conns[i];
      if (c.done || c.fd < 0) continue;
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          replace(i, true, "cannot connect to " + target + ": " + std::strerror(err));
          continue;
        }
        c.connected = true;
      }
      if (events[k].events & (EPOLLERR | EPOLLHUP | EPOLLIN | EPOLLRDHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        replace(i, false, "connection to " + target + " lost: " + std::strerror(err ? err : EPIPE));
        continue;
      }
      if (!pump(i)) finish(i);
    }
    if (!waiting.empty()) {
      auto now = steadyClock::now();
      std::vector<std::size_t> due;
      std::erase_if(waiting, [&](std::size_t i) {
        if (conns[i].nextFrame > now) return false;
        due.push_back(i);
        return true;
      });
      for (auto i : due) {
        if (conns[i].fd < 0) {
          connectOne(i);
          continue;
        }
        if (!pump(i)) finish(i);
      }
    }
  }
  close(epfd);

  double seconds = std::chrono::duration<double>(steadyClock::now() - start).count();
  std::printf("sensorgate-board: sent %llu frames on %llu connections in %.3f s",
              static_cast<unsigned long long>(totalSent),
              static_cast<unsigned long long>(o.connections), seconds);
  if (o.reconnect)
    std::printf(", %llu reconnections", static_cast<unsigned long long>(reconnections));
  std::printf("\n");
  return 0;
}
