// An Xvfb of a test's own, on a display number it picks itself (-displayfd),
// for tests that need a real X server.
//
//   testsupport::xvfb x;
//   if (!testsupport::xvfb::installed() || !x.start(-1)) GTEST_SKIP();
//   setenv("DISPLAY", x.name().c_str(), 1);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// An Xvfb of this test process's own, on a display number it picks itself.
class xvfb {
 public:
  xvfb() = default;
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;
  // A server left running would hold the test's output open after it ends.
  ~xvfb() { stop(); }

  static bool installed() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
      if (::access(candidate.c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }

  // Starts a server on `display` (whose lock this process holds from kill()),
  // or on a free display when it is -1, and waits until it accepts clients.
  // Free displays are drawn from a high range at random rather than taken
  // lowest-first: a display freed by kill() and started again must not be
  // the first one other test processes' servers reach for meanwhile.
  bool start(int display) {
    if (display >= 0) {
      ::unlink(("/tmp/.X" + std::to_string(display) + "-lock").c_str());
      return spawn(display);
    }
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int n = 200 + static_cast<int>(rng() % 800);
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      if (spawn(n)) return true;
    }
    return false;
  }

 private:
  bool spawn(int display) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(display)};
    for (const char* a :
         {"-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"}) {
      args.emplace_back(a);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    // Xvfb writes its display number once it is ready.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return false;
    }
    display_ = std::stoi(number);
    return true;
  }

 public:
  // Kills the server at once and keeps its display number from other Xvfbs
  // started meanwhile: its lock file names this live process until start().
  // The lock is taken over before the kill, so there is no moment in which
  // it names a dead process that another server would take it from.
  void kill() {
    const std::string lock = lockFile();
    const int fd = ::open(lock.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0444);
    if (fd >= 0) {
      char text[16];
      const int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
      [[maybe_unused]] const ssize_t written = ::write(fd, text, static_cast<std::size_t>(n));
      ::close(fd);
    }
    end(SIGKILL);
  }
  void stop() { end(SIGTERM); }
  std::string lockFile() const { return "/tmp/.X" + std::to_string(display_) + "-lock"; }
  bool running() const { return pid_ > 0; }
  int display() const { return display_; }
  std::string name() const { return ":" + std::to_string(display_); }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int display_ = -1;
};

}  // namespace testsupport
