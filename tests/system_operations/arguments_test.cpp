#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

struct runResult {
  std::optional<int> status;
  std::string stdoutText;  // standard output alone
  std::vector<std::string> filesLeft;
};

// Runs the binary with args in an empty directory, standard error thrown away.
runResult runWith(const std::vector<std::string>& args) {
  tempDir dir;
  // The shell gets the binary as $0 and args as "$@", whose quotes keep an empty argument as an
  // argument of its own. With exec the server takes the shell's place, so the status waited for is
  // the server's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null",
                                   SENSORGATE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  processOptions options;
  options.workDir = dir.path();
  options.unsetEnv = {"SENSORGATE_ADMIN_PASSWORD"};
  childProcess child(argv, options);
  runResult result;
  result.status = child.wait(10s);
  result.stdoutText = child.output();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    result.filesLeft.push_back(entry.path().filename().string());
  return result;
}

TEST(SystemArguments, HelpAndVersionAnswerAndStartNothing) {
  runResult help = runWith({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stdoutText.rfind("Usage: sensorgate [--help | --version]\n", 0), 0u)
      << help.stdoutText;
  for (const char* variable : {"SENSORGATE_METRICS_ADDR", "SENSORGATE_THREADS",
                               "SENSORGATE_JOURNAL_READINGS", "SENSORGATE_QUEUE_LIMIT"})
    EXPECT_NE(help.stdoutText.find(variable), std::string::npos) << variable;
  EXPECT_TRUE(help.filesLeft.empty()) << help.filesLeft.front();

  runResult version = runWith({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.stdoutText, std::string("sensorgate ") + SENSORGATE_VERSION + "\n");
  EXPECT_TRUE(version.filesLeft.empty());
}

TEST(SystemArguments, AnythingElseIsAUsageError) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--helpme"}, {"--help", "--version"}, {"--version", "x"}, {"config.json"}, {""},
  };
  for (const auto& args : cases) {
    runResult r = runWith(args);
    EXPECT_EQ(r.status, 2) << args.front();
    // The usage goes to standard error, so standard output stays empty.
    EXPECT_EQ(r.stdoutText, "") << args.front();
    EXPECT_TRUE(r.filesLeft.empty()) << args.front();
  }
  // And standard error holds the usage, after naming the argument that is one too many.
  const struct {
    std::vector<std::string> args;
    const char* named;
  } named[] = {
      {{"--bogus"}, "--bogus"},
      {{"--help", "--version"}, "--version"},
      {{"--version", "x", "y"}, "x"},
      {{"x", "--help"}, "x"},
  };
  for (const auto& c : named) {
    tempDir dir;
    processOptions options;
    options.workDir = dir.path();
    std::vector<std::string> argv = {SENSORGATE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    childProcess child(argv, options);
    EXPECT_EQ(child.wait(10s), 2);
    EXPECT_EQ(child.output().rfind(std::string("sensorgate: unexpected argument '") + c.named +
                                       "'\n\nUsage: sensorgate",
                                   0),
              0u)
        << child.output();
  }
}

}  // namespace
