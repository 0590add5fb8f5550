// A child process for tests of the whole binary: started with chosen
// arguments and environment, its standard output and error captured, ended
// with SIGKILL when the test is done with it.
//
//   testsupport::process p;
//   ASSERT_TRUE(p.start({"/path/to/bin"}, {"DISPLAY=:5"}));
//   auto status = p.waitExit(std::chrono::seconds(10));   // std::nullopt: still running
//   std::string out = p.takeStdout();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class process {
 public:
  process() = default;
  process(const process&) = delete;
  process& operator=(const process&) = delete;
  ~process() { kill(); }

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptors leaked by whatever started the tests would count against the
    // child's limit and make it behave differently from one shell to the next.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    for (auto& s : e) ev.push_back(s.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, av[0], &actions, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The exit status once the process has ended, or nothing if it still runs
  // after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      drain();
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        drain();
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  bool running() {
    drain();
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    drain();
    for (int* fd : {&out_, &err_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  std::string takeStdout() { return take(stdout_); }
  std::string takeStderr() { return take(stderr_); }
  pid_t pid() const { return pid_; }

 private:
  std::string take(std::string& s) {
    drain();
    std::string r;
    r.swap(s);
    return r;
  }

  // Moves whatever the child has written so far into the buffers.
  void drain() {
    for (auto [fd, buf] : {std::pair{out_, &stdout_}, std::pair{err_, &stderr_}}) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf->append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
};

}  // namespace testsupport
