/*
 * Both `spawn` and `run` log the command, ask the test's callback for an outcome and turn a
 * missing one into a failure to start. A child does its work inside its caller's calls: a written
 * line goes to the script, whose output lines queue up for `readLine` while error lines reach
 * their handler at once. The children share the running count with `SimProcesses`, so it stays
 * valid if a child lives longer.
 */
#include "platform/sim/SimProcesses.h"

#include <optional>

namespace vk::sim {

namespace {

class ScriptedChild : public ChildProcess {
 public:
  ScriptedChild(SimProcesses::Script script, Processes::LineHandler errorLine, std::shared_ptr<int> running)
      : script_(std::move(script)), errorLine_(std::move(errorLine)), running_(std::move(running)) {
    // Counted before printing, since the start reply may already end the child and lower the count
    // again.
    ++*running_;
    print(script_.onStart);
  }
  ~ScriptedChild() override { terminate(0); }

  bool write(std::string_view bytes, double) override {
    if (!alive_) return false;
    input_.append(bytes);
    // Input is kept until its newline comes: "ab" followed by "c\nd" gives the script "abc" and
    // leaves "d" waiting. Lines after one that ends the child go unanswered.
    for (auto nl = input_.find('\n'); nl != std::string::npos && alive_; nl = input_.find('\n')) {
      std::string line = input_.substr(0, nl);
      input_.erase(0, nl + 1);
      if (script_.respond) print(script_.respond(line));
    }
    return true;
  }

  Read readLine(double) override {
    if (!output_.empty()) {
      Read r{ReadStatus::line, std::move(output_.front())};
      output_.pop_front();
      if (r.line.size() > Processes::maxLineBytes) return {ReadStatus::oversized, {}};
      return r;
    }
    // Output printed before the exit is read first; only then does the child report its end.
    return {alive_ ? ReadStatus::timedOut : ReadStatus::ended, {}};
  }

  bool isRunning() override { return alive_; }

  void terminate(double) override {
    // Makes ending idempotent, so a scripted exit followed by the destructor lowers the count
    // once.
    if (!alive_) return;
    alive_ = false;
    --*running_;
  }

 private:
  void print(const SimProcesses::Reply& reply) {
    for (const auto& line : reply.lines) output_.push_back(line);
    for (const auto& line : reply.errorLines)
      if (errorLine_) errorLine_(line);
    if (reply.exit) terminate(0);
  }

  SimProcesses::Script script_;
  Processes::LineHandler errorLine_;
  std::shared_ptr<int> running_;
  std::deque<std::string> output_;
  std::string input_;
  bool alive_ = true;
};

}  // namespace

Processes::Spawned SimProcesses::spawn(const ProcessCommand& command, LineHandler errorLine) {
  spawned.push_back(command);
  std::optional<Script> script = onSpawn ? onSpawn(command) : std::nullopt;
  if (!script) return {nullptr, "No such file or directory"};
  return {std::make_unique<ScriptedChild>(std::move(*script), std::move(errorLine), running_), {}};
}

Processes::Ran SimProcesses::run(const ProcessCommand& command, double) {
  ran.push_back(command);
  std::optional<Ran> outcome = onRun ? onRun(command) : std::nullopt;
  if (outcome) return *outcome;
  Ran failed;
  failed.output = "Failed to run " + command.executable + ": No such file or directory";
  return failed;
}

}  // namespace vk::sim
