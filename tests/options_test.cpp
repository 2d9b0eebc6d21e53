// Runs the real serverlist binary with the options that print and exit, with usage errors and
// with an argument that only looks like an option; none of these reaches the network.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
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

// Runs each case in one fresh directory, after `files` (name, content) are written there; none
// of them is a run, so none writes the cache.
void expectRuns(const std::vector<Case>& cases,
                const std::vector<std::pair<std::string, std::string>>& files = {}) {
  const std::string directory = makeTempDirectory();
  for (const auto& [name, content] : files) {
    std::ofstream(std::filesystem::path(directory) / name, std::ios::binary) << content;
  }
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

// What --help must tell the user, whatever its wording: how to call it, every option the parser
// takes, the built-in master, and the exit statuses, in lines that fit a terminal of 80 columns.
TEST(Options, HelpNamesEveryOptionAndTheBuiltInMaster) {
  const std::string directory = makeTempDirectory();
  const Finished run = runProcess({SERVERLIST_BINARY, "--help"}, directory, 10s);
  removeDirectory(directory);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("Usage: serverlist [OPTION]... [host:port]\n", 0), 0u) << run.out;
  for (const char* option : {"host:port",         "--master=HOST:PORT", "--json",
                             "--brief",           "--sort=KEY",         "--color[=WHEN]",
                             "--not-empty",       "--not-full",         "--match=TEXT",
                             "--player=TEXT",     "--server=HOST:PORT", "--server-file=FILE",
                             "--timeout=SECONDS", "--retries=N",        "--unanswered",
                             "-h, --help",        "--version",          "--game=NAME",
                             "-4, --ipv4",        "-6, --ipv6",         "--per-address=N"}) {
    EXPECT_NE(run.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  EXPECT_NE(run.out.find(SERVERLIST_DEFAULT_MASTER), std::string::npos);
  EXPECT_NE(run.out.find("\nExit status: 0 "), std::string::npos);
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << run.out.substr(start, end - start);
  }
  EXPECT_EQ(start, run.out.size());  // the last line ends too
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

// Text from outside quoted in a message: what a terminal would act on is escaped, and a long
// text is cut after 80 characters.
TEST(Options, QuoteOutsideTextEscapedAndCut) {
  const std::string hint = "Try 'serverlist --help'.\n";
  const std::string title = "\x1B]0;owned\x07";  // sets the terminal's title
  const std::string shownTitle = "\\x1B]0;owned\\x07";
  const std::string cut = std::string(80, 'a') + "\xE2\x80\xA6";
  expectRuns(
      {
          {{"--sort=" + title},
           2,
           "",
           "serverlist: invalid value '" + shownTitle +
               "' for option '--sort' (expected ping, players or name)\n" + hint},
          {{"--server=" + std::string(100'000, 'a')},
           2,
           "",
           "serverlist: invalid value '" + cut +
               "' for option '--server' (missing port (expected host:port))\n" + hint},
          {{"--server-file=title.txt"},
           2,
           "",
           "serverlist: title.txt:2: invalid server '" + shownTitle +
               "' (missing port (expected host:port))\n"},
          {{"--server-file=long.txt"},
           2,
           "",
           "serverlist: long.txt:1: invalid server '" + cut +
               "' (missing port (expected host:port))\n"},
          {{"--server-file=no" + title},
           2,
           "",
           "serverlist: cannot open the server file 'no" + shownTitle +
               "': No such file or directory\n"},
          {{"--server=127.0.0.1:" + std::string(200, '9')},
           2,
           "",
           "serverlist: invalid value '127.0.0.1:" + std::string(70, '9') +
               "\xE2\x80\xA6' for option '--server' (port " + std::string(80, '9') +
               "\xE2\x80\xA6 is out of range 0-65535)\n" + hint},
      },
      {{"title.txt", "127.0.0.1:1\n" + title + "\n"},
       {"long.txt", std::string(10 << 20, 'a') + "\n"}});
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
