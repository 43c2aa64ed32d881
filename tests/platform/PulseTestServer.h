#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemError.h"

extern char** environ;

namespace vk::testsupport {

// Runs a program found on the PATH to its end, with some environment
// variables changed; its exit status, or -1 when it could not run.
inline int runProgram(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& changes = {}) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) variables[name] = value;
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // What the program prints is not the test's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a start throws, as "<domain>: <description>"; empty when it started.
inline std::string startError(const std::function<void()>& start) {
  try {
    start();
  } catch (const SystemError& error) {
    return error.domain() + ": " + error.what();
  }
  return "";
}

// Speech for a test: flite's "slt" voice, which speaks at 16 kHz mono.
inline bool synthesizeSpeech(const std::string& text, const std::filesystem::path& file) {
  return runProgram({"flite", "-voice", "slt", "-t", text, "-o", file.string()}) == 0 && std::filesystem::exists(file);
}

// A sound server of the test's own, in a private runtime folder: a null sink
// "vk_test" is the default sink and its monitor the default source, so what is
// played on the sink is heard on the default input. Stopped when it goes away.
class PulseTestServer {
 public:
  PulseTestServer() {
    char pattern[] = "/tmp/vk-pulse-test.XXXXXX";
    if (!mkdtemp(pattern)) {
      failure_ = "cannot make a runtime folder";
      return;
    }
    folder_ = pattern;
    const int status = runProgram({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n", "--use-pid-file=yes",
                                   "--disable-shm=yes", "--log-target=file:" + (folder_ / "server.log").string(),
                                   "--load=module-native-protocol-unix auth-anonymous=1",
                                   "--load=module-null-sink sink_name=vk_test norewinds=1"},
                                  environment());
    pid_ = readPid();
    if (status != 0 || pid_ <= 0 || !std::filesystem::exists(folder_ / "pulse" / "native"))
      failure_ = "pulseaudio did not start (status " + std::to_string(status) + ")";
  }

  ~PulseTestServer() {
    kill();
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
  }

  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // The server takes its time over an orderly exit; a test server has nothing to keep.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    for (int i = 0; i < 200 && !gone(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_ = 0;
  }

  // Stops the server where it stands (it keeps its connections and answers
  // nothing), or lets it go on.
  void freeze(bool frozen) {
    if (pid_ > 0) ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
  }

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  std::string address() const { return "unix:" + (folder_ / "pulse" / "native").string(); }
  const std::filesystem::path& folder() const { return folder_; }

  // pactl against this server.
  int pactl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"pactl", "-s", address()});
    return runProgram(arguments, environment());
  }

 private:
  std::map<std::string, std::string> environment() const {
    return {{"XDG_RUNTIME_DIR", folder_.string()},
            {"PULSE_RUNTIME_PATH", (folder_ / "pulse").string()},
            {"PULSE_STATE_PATH", (folder_ / "state").string()},
            {"HOME", folder_.string()}};
  }

  // A daemon is not our child: once killed it may stay a zombie until init reaps it.
  static bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string number, name, state;
    if (!(in >> number >> name >> state)) return true;
    return state == "Z" || state == "X";
  }

  pid_t readPid() const {
    std::ifstream in(folder_ / "pulse" / "pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  std::filesystem::path folder_;
  pid_t pid_ = 0;
  std::string failure_;
};

}  // namespace vk::testsupport
