// Runs the real serverlist binary with the options that print and exit, with usage errors and
// with an argument that only looks like an option; none of these reaches the network.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run/command_line.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Runs each case in one fresh directory; none of them is a run, so none writes the cache.
void expectRuns(const std::vector<Case>& cases) {
  const std::string directory = makeTempDirectory();
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SERVERLIST_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished run = runProcess(argv, directory, 10s);
    EXPECT_TRUE(run.exited) << c.args[0];
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_LT(run.elapsed, 2000ms) << c.args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(directory + "/servercache.dat"));
  removeDirectory(directory);
}

TEST(Options, PrintTheirTextAndExitWithStatusZero) {
  const std::string usage = usageText(SERVERLIST_DEFAULT_MASTER);
  const std::string version = std::string("serverlist ") + SERVERLIST_VERSION + "\n";
  expectRuns({
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help", "127.0.0.1:1"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--help"}, 0, version, ""},
      // Options count after the master too, and -h leads a group of short options.
      {{"127.0.0.1", "--help"}, 0, usage, ""},
      {{"-help"}, 0, usage, ""},
      {{"--vers"}, 0, version, ""},
  });
}

TEST(Options, UsageErrorsGiveTheHintAndStatusTwo) {
  const std::string hint = "Try 'serverlist --help'.\n";
  expectRuns({
      {{"--verbose"}, 2, "", "serverlist: unknown option '--verbose'\n" + hint},
      {{"127.0.0.1:1", "-x"}, 2, "", "serverlist: unknown option '-x'\n" + hint},
      {{"--json", "--brief", "127.0.0.1:1"},
       2,
       "",
       "serverlist: --json and --brief cannot be used together\n" + hint},
      {{"--sort=size"},
       2,
       "",
       "serverlist: invalid value 'size' for option '--sort' (expected ping, players or name)\n" +
           hint},
      // Not an option: still a master that does not resolve.
      {{"-"}, 2, "", "serverlist: invalid master '-': missing port (expected host:port)\n" + hint},
  });
}

TEST(Options, FailWhenTheirTextCannotBeWritten) {
  const std::string directory = makeTempDirectory();
  for (const char* option : {"--help", "--version"}) {
    const Finished run =
        runProcess({"/bin/sh", "-c", std::string(SERVERLIST_BINARY) + " " + option + " >/dev/full"},
                   directory, 10s);
    EXPECT_EQ(run.status, 2) << option;
    EXPECT_EQ(run.err, "serverlist: cannot write to standard output: No space left on device\n")
        << option;
  }
  removeDirectory(directory);
}

}  // namespace
