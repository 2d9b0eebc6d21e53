// Runs the real serverlist binary with the options that print and exit, and with arguments that
// only look like them; none of these reaches the network.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run/command_line.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;

TEST(Options, PrintTheirTextAndExitWithStatusZero) {
  const std::string usage = usageText(SERVERLIST_DEFAULT_MASTER);
  const std::string version = std::string("serverlist ") + SERVERLIST_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help", "127.0.0.1:1"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--help"}, 0, version, ""},
      // Not options: still a master that does not resolve, and an option after it is ignored.
      {{"-help"},
       2,
       "",
       "serverlist: invalid master '-help': missing port (expected host:port)\n"
       "Try 'serverlist --help'.\n"},
      {{"127.0.0.1", "--help"},
       2,
       "",
       "serverlist: invalid master '127.0.0.1': missing port (expected host:port)\n"
       "Try 'serverlist --help'.\n"},
  };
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
  // None of them is a run, so none writes the cache.
  EXPECT_FALSE(std::filesystem::exists(directory + "/servercache.dat"));
  removeDirectory(directory);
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
