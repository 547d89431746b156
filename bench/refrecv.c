/* sensorgate-refrecv: the reference receiver the device link is measured against. A minimal
   board listener in plain C: one epoll loop per thread over its own SO_REUSEPORT listener, the
   same frames, the same decryption through OpenSSL, the same lines in the same number of write
   calls to standard output (the lines before the database write in one, the last two in
   another), the same board lookup and event log under one lock. What it leaves
   out is everything a general server needs (coroutines, per-frame buffers, formatting layers),
   so its rate is the practical limit of the machine for this protocol.

   usage: sensorgate-refrecv [--port 9000] [--threads N] [--boards B]
   Boards 1..B are registered with the keys of benchkeys.h. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "benchkeys.h"

/* readChunk caps one read; logEntries is the length of the event log ring, after which the oldest
   entry is overwritten. */
enum { readChunk = 65536, logEntries = 150 };

struct board {
  unsigned char key[16];
  struct timespec lastSeen;
};

/* Indexed directly by the 16-bit ID from the frame header, so no ID can fall outside the table; a
   null slot means the board is not registered. main fills it before any other thread starts, and
   slot 0 stays null. */
static struct board* boards[65536];
/* Guards lastSeen, the key reads, eventLog and logHead across the serving threads. It is not held
   during decryption or output. */
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;

struct logEntry {
  unsigned id;
  struct timespec stamp;
  /* The longest entry, "ACC: 4294967295, LIGHT: false", takes 29 characters and its terminator. */
  char text[48];
};
static struct logEntry eventLog[logEntries];
static unsigned logHead;

static int listenPort = 9000;

/* Belongs to the one thread whose epoll set holds its descriptor, so its fields need no lock. buf
   starts with the first unhandled byte, and used counts the bytes waiting there. */
struct conn {
  int fd;
  char peer[64];
  unsigned char* buf;
  size_t used;
};

/* Messages must reach standard output whole, as the server's do. A regular file or /dev/null
   never interleaves one write with another's, and a pipe keeps writes of up to PIPE_BUF whole;
   anything else (a longer write to a pipe, any write to a socket or terminal) is written under
   a lock, the plain way to keep it whole. Without it the reference would be measured doing less
   than the server must: on a unix socket its 64 KiB frames came out mixed. */
enum outputKind { keepsWritesWhole, keepsShortWritesWhole, splitsWrites };
static enum outputKind output = splitsWrites;
static pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;

static enum outputKind outputKindOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return splitsWrites;
  if (S_ISREG(st.st_mode)) return keepsWritesWhole;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)
    return keepsWritesWhole;
  if (S_ISFIFO(st.st_mode)) return keepsShortWritesWhole;
  return splitsWrites;
}

static void writeOutWhole(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(1, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= (size_t)n;
  }
}

static void writeOut(const char* text, size_t length) {
  if (output == keepsWritesWhole || (output == keepsShortWritesWhole && length <= PIPE_BUF)) {
    writeOutWhole(text, length);
    return;
  }
  pthread_mutex_lock(&outputLock);
  writeOutWhole(text, length);
  pthread_mutex_unlock(&outputLock);
}

/* Writes 2 * n characters without a terminator and returns the position after them, so calls can
   be chained; byte 0xa7 becomes "a7". */
static char* hexInto(char* out, const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out++ = digits[bytes[i] >> 4];
    *out++ = digits[bytes[i] & 15];
  }
  return out;
}

/* Frees c, so the caller must not touch it afterwards. A null why leaves out the reason line. */
static void closeConn(int ep, struct conn* c, const char* why) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  char line[160];
  int n = snprintf(line, sizeof line, "Connection closed %s\n", c->peer);
  writeOut(line, (size_t)n);
  if (why) {
    n = snprintf(line, sizeof line, "%s\n", why);
    writeOut(line, (size_t)n);
  }
  free(c->buf);
  free(c);
}

/* Handles every whole frame in the buffer; 0 when the connection must end. */
static int handleFrames(struct conn* c, EVP_CIPHER_CTX* ctx, char** text, size_t* textCapacity) {
  size_t at = 0;
  int keep = 1;
  /* Four bytes are a whole header: ID, then payload length, both little-endian. Bytes 07 00 20 00
     give ID 7 and length 32, a frame of 36 bytes. */
  while (c->used - at >= 4) {
    const unsigned char* h = c->buf + at;
    unsigned id = h[0] | (h[1] << 8), length = h[2] | (h[3] << 8);
    struct board* b;
    pthread_mutex_lock(&stateLock);
    b = boards[id];
    if (b) clock_gettime(CLOCK_REALTIME, &b->lastSeen);
    pthread_mutex_unlock(&stateLock);
    /* Tested before the payload has arrived, so an unknown ID ends the connection on its header
       alone. */
    if (!b) {
      char line[80];
      int n = snprintf(line, sizeof line, "Connection with ID %u is not registerd\n", id);
      writeOut(line, (size_t)n);
      keep = 0;
      break;
    }
    /* An incomplete frame stays in the buffer, and its header is parsed again after the next read. */
    if (c->used - at < 4 + (size_t)length) break;
    /* The payload appears once in hex and the plaintext twice, at most 6 characters per byte; the
       512 covers labels, header and entry. Length 32 asks for 768 bytes. */
    size_t need = 8 * (size_t)length + 512;
    if (*textCapacity < need) {
      *textCapacity = need;
      *text = realloc(*text, need);
      if (!*text) abort();
    }
    char* t = *text;
    int n = snprintf(t, 80, "Connection from ID %u message length %u\n ", id, length);
    char* e = hexInto(t + n, h, 4);
    *e++ = '\n';

    const unsigned char* payload = h + 4;
    memcpy(e, "Payload: ", 9);
    e = hexInto(e + 9, payload, length);
    *e++ = '\n';

    /* The payload is a 16-byte IV followed by at least one 16-byte cipher block. Length 48 passes
       with two blocks; 40 fails because 24 is not a multiple of 16. Testing for less than 32 first
       keeps the unsigned subtraction from wrapping. */
    if (length < 32 || (length - 16) % 16 != 0) {
      writeOut(t, (size_t)(e - t));
      keep = 0;
      break;
    }
    unsigned char key[16];
    pthread_mutex_lock(&stateLock);
    memcpy(key, b->key, 16);
    pthread_mutex_unlock(&stateLock);
    unsigned plainLength = length - 16;
    unsigned char plain[65536];
    int w = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), NULL, key, payload) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_DecryptUpdate(ctx, plain, &w, payload + 16, (int)plainLength) != 1 ||
        EVP_DecryptFinal_ex(ctx, plain + w, &tail) != 1) {
      writeOut(t, (size_t)(e - t));
      keep = 0;
      break;
    }
    char* message = e;
    memcpy(message, "Message: ", 9);
    e = hexInto(message + 9, plain, plainLength);
    *e++ = '\n';
    writeOut(t, (size_t)(e - t));

    /* Little-endian counter: bytes 01 02 00 00 give 513. At least one block was decrypted, so
       indexes 0 to 4 are always filled. */
    uint32_t acc = plain[0] | (plain[1] << 8) | (plain[2] << 16) | ((uint32_t)plain[3] << 24);
    const char* light = plain[4] ? "true" : "false";
    char entry[48];
    int entryLength = snprintf(entry, sizeof entry, "ACC: %u, LIGHT: %s", acc, light);
    pthread_mutex_lock(&stateLock);
    struct logEntry* le = &eventLog[logHead];
    /* Steps to the next slot and wraps from 149 to 0. */
    logHead = (logHead + 1) % logEntries;
    le->id = id;
    le->stamp = b->lastSeen;
    memcpy(le->text, entry, (size_t)entryLength + 1);
    pthread_mutex_unlock(&stateLock);
    /* The last write repeats the plaintext line, then the entry, as the server does. */
    char* second = e;
    /* The copy starts where the message line ends, so source and target do not overlap. */
    memcpy(second, message, (size_t)(e - message));
    e = second + (e - message);
    memcpy(e, entry, (size_t)entryLength);
    e += entryLength;
    *e++ = '\n';
    writeOut(second, (size_t)(e - second));
    at += 4 + (size_t)length;
  }
  /* Moves the unfinished tail to the front. It is shorter than one full frame, which leaves room
     for the next read of readChunk bytes. */
  memmove(c->buf, c->buf + at, c->used - at);
  c->used -= at;
  return keep;
}

static void* serveThread(void* arg) {
  (void)arg;
  int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    perror("socket");
    exit(1);
  }
  int one = 1, zero = 0;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  /* Must be set before bind; without it a second thread could not bind the same port, and its
     failure would exit the whole process. */
  setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  /* Lets the IPv6 socket take IPv4 clients too; they arrive as mapped addresses and are printed in
     dotted form below. */
  setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  struct sockaddr_in6 sa;
  memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons((uint16_t)listenPort);
  sa.sin6_addr = in6addr_any;
  if (bind(lfd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(lfd, 4096) != 0) {
    perror("bind/listen");
    exit(1);
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  /* A null pointer marks the listener; connections carry their struct conn instead. */
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  char* text = NULL;
  size_t textCapacity = 0;
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("epoll_wait");
      exit(1);
    }
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (!c) {
        /* Accepts until the non-blocking listener has nothing more to give or fails. */
        for (;;) {
          struct sockaddr_in6 peer;
          socklen_t len = sizeof peer;
          int fd = accept4(lfd, (struct sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          c = calloc(1, sizeof *c);
          c->fd = fd;
          /* Room for the largest unfinished frame, under 4 + 65535 bytes, plus one full read. */
          c->buf = malloc(readChunk + 65540);
          char host[INET6_ADDRSTRLEN];
          if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr))
            inet_ntop(AF_INET, &peer.sin6_addr.s6_addr[12], host, sizeof host);
          else
            inet_ntop(AF_INET6, &peer.sin6_addr, host, sizeof host);
          snprintf(c->peer, sizeof c->peer, "%s:%u", host, ntohs(peer.sin6_port));
          char line[96];
          int k = snprintf(line, sizeof line, "Connection from %s\n", c->peer);
          writeOut(line, (size_t)k);
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      /* One read per event is enough: epoll is level-triggered here, so bytes left in the socket
         are reported again. */
      ssize_t r = read(c->fd, c->buf + c->used, readChunk);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        closeConn(ep, c, r == 0 ? "EOF" : strerror(errno));
        continue;
      }
      c->used += (size_t)r;
      if (!handleFrames(c, ctx, &text, &textCapacity)) closeConn(ep, c, NULL);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  unsigned threads = 4, boardCount = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port"))
      listenPort = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--threads"))
      threads = (unsigned)atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--boards"))
      boardCount = (unsigned)atoi(argv[i + 1]);
    else {
      fprintf(stderr, "usage: sensorgate-refrecv [--port P] [--threads N] [--boards B]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  output = outputKindOf(1);
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  for (unsigned id = 1; id <= boardCount && id < 65536; ++id) {
    boards[id] = calloc(1, sizeof(struct board));
    benchKey(id, boards[id]->key);
  }
  char ready[64];
  int k = snprintf(ready, sizeof ready, "Service socket ready at :%d\n", listenPort);
  writeOut(ready, (size_t)k);
  pthread_t* t = calloc(threads, sizeof *t);
  for (unsigned i = 1; i < threads; ++i) pthread_create(&t[i], NULL, serveThread, NULL);
  serveThread(NULL);
  return 0;
}
