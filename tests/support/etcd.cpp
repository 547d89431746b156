#include "tests/support/etcd.h"

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "server/utils/encoding.h"
#include "tests/support/fakehttp.h"
#include "tests/support/influx.h"

etcdCluster::etcdCluster(int members, std::string clientHost)
    : clientHost_(std::move(clientHost)), members_(static_cast<std::size_t>(members)) {
  for (member& m : members_) {
    m.clientPort = freeLoopbackPort();
    m.peerPort = freeLoopbackPort();
  }
  for (int i = 0; i < size(); ++i) launch(i, false);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < size(); ++i) {
    while (!healthy(i)) {
      if (std::chrono::steady_clock::now() > deadline || members_[i].process->wait(0ms)) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  ready_ = true;
}

etcdCluster::~etcdCluster() {
  for (int i = 0; i < size(); ++i) stop(i);
}

void etcdCluster::launch(int i, bool existing) {
  std::string cluster;
  for (int j = 0; j < size(); ++j) {
    if (j > 0) cluster += ',';
    cluster +=
        "m" + std::to_string(j) + "=http://127.0.0.1:" + std::to_string(members_[j].peerPort);
  }
  const member& m = members_[i];
  const std::string loopback = "http://127.0.0.1:" + std::to_string(m.clientPort);
  const std::string client = "http://" + endpoint(i);
  const std::string listen = client == loopback ? client : loopback + "," + client;
  const std::string peer = "http://127.0.0.1:" + std::to_string(m.peerPort);
  // Short heartbeats, so that losing a leader on loopback costs a fraction of a second.
  members_[i].process =
      std::make_unique<childProcess>(std::vector<std::string>{programOnPath("etcd"),
                                                              "--name",
                                                              "m" + std::to_string(i),
                                                              "--data-dir",
                                                              dir_.file("m" + std::to_string(i)),
                                                              "--listen-client-urls",
                                                              listen,
                                                              "--advertise-client-urls",
                                                              client,
                                                              "--listen-peer-urls",
                                                              peer,
                                                              "--initial-advertise-peer-urls",
                                                              peer,
                                                              "--initial-cluster",
                                                              cluster,
                                                              "--initial-cluster-state",
                                                              existing ? "existing" : "new",
                                                              "--initial-cluster-token",
                                                              "sensorgate-test",
                                                              "--heartbeat-interval",
                                                              "50",
                                                              "--election-timeout",
                                                              "500",
                                                              "--logger",
                                                              "zap",
                                                              "--log-level",
                                                              "error"});
}

bool etcdCluster::healthy(int i) const {
  simpleAnswer answer = simpleRequest(members_[i].clientPort, "GET", "/health");
  return answer.status == 200 && answer.body.find("\"true\"") != std::string::npos;
}

bool etcdCluster::waitHealthy(int i) const {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!healthy(i)) {
    if (std::chrono::steady_clock::now() > deadline || members_[i].process->wait(0ms)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string etcdCluster::endpoint(int i) const {
  return clientHost_ + ":" + std::to_string(members_[i].clientPort);
}

std::string etcdCluster::url(std::string_view prefix) const {
  std::string out = "etcd://";
  for (int i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += endpoint(i);
  }
  out += prefix;
  return out;
}

etcdCluster::reply etcdCluster::post(int i, std::string_view path, std::string_view json) const {
  uniqueFd fd = connectTcp("127.0.0.1", members_[i].clientPort, 2s);
  reply r;
  if (!fd) return r;
  std::string text =
      "POST " + std::string(path) + " HTTP/1.0\r\nContent-Type: application/json\r\n" +
      "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
  if (!sendAll(fd.get(), text)) return r;
  std::string answer = readUntilClosed(fd.get(), 10s);
  if (answer.rfind("HTTP/", 0) != 0 || answer.size() < 12) return r;
  r.status = std::stoi(answer.substr(9, 3));
  if (auto end = answer.find("\r\n\r\n"); end != std::string::npos) r.body = answer.substr(end + 4);
  return r;
}

bool etcdCluster::put(std::string_view key, std::string_view value, int via) const {
  std::string body =
      "{\"key\":\"" + base64Encode(key) + "\",\"value\":\"" + base64Encode(value) + "\"}";
  return post(via, "/v3/kv/put", body).status == 200;
}

bool etcdCluster::compact(std::int64_t rev) const {
  return post(0, "/v3/kv/compaction", "{\"revision\":\"" + std::to_string(rev) + "\"}").status ==
         200;
}

void etcdCluster::stop(int i) {
  std::unique_ptr<childProcess>& p = members_[i].process;
  if (!p) return;
  p->signal(SIGCONT);
  p->signal(SIGTERM);
  if (!p->wait(10s)) p->signal(SIGKILL);
  p->wait(5s);
  p.reset();
}

bool etcdCluster::start(int i) {
  launch(i, true);
  return waitHealthy(i);
}

bool etcdCluster::startStopped() {
  std::vector<int> started;
  for (int i = 0; i < size(); ++i) {
    if (members_[i].process) continue;
    launch(i, true);
    started.push_back(i);
  }
  for (int i : started)
    if (!waitHealthy(i)) return false;
  return true;
}

int etcdCluster::leader() const {
  for (int i = 0; i < size(); ++i) {
    if (!members_[i].process) continue;
    const reply status = post(i, "/v3/maintenance/status", "{}");
    if (status.status != 200) continue;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(status.body, ec);
    const boost::json::object* o = v.if_object();
    if (ec || !o || !o->contains("header") || !o->contains("leader")) continue;
    const boost::json::value* self = o->at("header").as_object().if_contains("member_id");
    if (self && *self == o->at("leader")) return i;
  }
  return -1;
}

void etcdCluster::pause(int i) {
  if (members_[i].process) members_[i].process->signal(SIGSTOP);
}

void etcdCluster::resume(int i) {
  if (members_[i].process) members_[i].process->signal(SIGCONT);
}

std::string etcdCluster::output(int i) const {
  return members_[i].process ? members_[i].process->output() : std::string();
}
