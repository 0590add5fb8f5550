#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webui/testing.hpp"
#include "webui/webui.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs chromium with `args`, its standard output into `out`; returns its exit status,
// or -1 when it had to be stopped because it never finished.
int runChromium(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kChromium));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kChromium, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  // A browser that hangs must not hang the suite with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> browserFlags(const fs::path& profile) {
  std::vector<std::string> flags = {
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      "--user-data-dir=" + profile.string(),
  };
  // Chromium refuses to start its sandbox as root.
  if (::geteuid() == 0) flags.push_back("--no-sandbox");
  return flags;
}

TEST(Browser, HeadlessChromium_ShowsTheTitleAndTheStatusLine) {
  if (::access(kChromium, X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << kChromium << " is missing in CI";
    GTEST_SKIP() << kChromium << " is not installed";
  }
  const std::uint16_t port = webuitest::StartServer();
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  std::string dir = (fs::temp_directory_path() / "webui-browser-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const fs::path work = dir;

  auto flags = browserFlags(work / "dom-profile");
  flags.push_back("--dump-dom");
  flags.push_back(url);
  ASSERT_EQ(runChromium(flags, work / "dom.html"), 0);
  std::ifstream in(work / "dom.html");
  std::stringstream dom;
  dom << in.rdbuf();
  EXPECT_NE(dom.str().find("<title>Tiltwave - Administration</title>"), std::string::npos)
      << dom.str();
  EXPECT_NE(dom.str().find("<h1>Tiltwave</h1>"), std::string::npos);
  EXPECT_NE(dom.str().find("Systems operating normally."), std::string::npos);

  const fs::path shot = WEBUI_SCREENSHOT;
  fs::remove(shot);
  flags = browserFlags(work / "shot-profile");
  flags.push_back("--window-size=800,640");
  flags.push_back("--screenshot=" + shot.string());
  flags.push_back(url);
  EXPECT_EQ(runChromium(flags, work / "shot.log"), 0);
  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << shot;

  std::error_code ignored;
  fs::remove_all(work, ignored);
}

}  // namespace
