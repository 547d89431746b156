#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string ipTool = "/usr/sbin/ip";

}  // namespace

bool runCommand(const std::vector<std::string>& argv) {
  childProcess command(argv);
  const std::optional<int> status = command.wait(10s);
  if (status == 0) return true;
  std::string line;
  for (const std::string& arg : argv) line += arg + " ";
  ADD_FAILURE() << line << "failed: " << command.output();
  return false;
}

networkNamespace::networkNamespace(int n)
    : address_("10.77." + std::to_string(n) + ".2"), link_("veth-ns" + std::to_string(n)) {
  // The shell says it is there only once unshare has made the namespace: before that, the
  // child's /proc entry still names ours.
  holder_ = std::make_unique<childProcess>(std::vector<std::string>{
      "/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "echo held; exec sleep infinity"});
  if (!holder_->waitForOutput("held")) return;
  const std::string pid = std::to_string(holder_->pid());
  const std::string& outside = link_;
  const std::string ourSide = "10.77." + std::to_string(n) + ".1";
  std::vector<std::string> inside = launcher();
  inside.push_back(ipTool);
  auto in = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = inside;
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  };
  // The shared address may be there already, from another namespace of the same test.
  childProcess shared({ipTool, "addr", "replace", std::string(ourAddress) + "/32", "dev", "lo"});
  ready_ = shared.wait(10s) == 0 &&
           runCommand({ipTool, "link", "add", outside, "type", "veth", "peer", "name", "eth0",
                       "netns", pid}) &&
           runCommand({ipTool, "addr", "add", ourSide + "/24", "dev", outside}) &&
           runCommand({ipTool, "link", "set", outside, "up"}) && in({"link", "set", "lo", "up"}) &&
           in({"addr", "add", address_ + "/24", "dev", "eth0"}) &&
           in({"link", "set", "eth0", "up"}) && in({"route", "add", "default", "via", ourSide});
}

networkNamespace::~networkNamespace() {
  // The kernel takes a namespace down some time after its last process has gone, and the veth
  // pair with it: removed now, so that the next test's namespace of the same number can be made
  // at once.
  childProcess remove({ipTool, "link", "del", link_});
  remove.wait(10s);
}

std::vector<std::string> networkNamespace::launcher() const {
  return {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net", "--"};
}
