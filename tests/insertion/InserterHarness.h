#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "insertion/SystemTextInserterBackend.h"
#include "insertion/TextInserter.h"
#include "platform/Unicode.h"
#include "platform/sim/SimDesktop.h"
#include "support/LogCapture.h"

namespace vk::testsupport {

// The inserter and its system backend on the simulated desktop, with the log
// lines recorded.
struct InserterHarness {
  static constexpr int32_t editorPID = 10;

  sim::SimDesktop desktop;
  testing::LogCapture logs{desktop};
  std::shared_ptr<SystemTextInserterBackend> backend =
      std::make_shared<SystemTextInserterBackend>(SystemTextInserterServices{
          desktop.workspace, desktop.keyboard, desktop.pasteboard, desktop.accessibility, desktop.defaults,
          desktop.time, desktop.time, desktop.keyEvents});
  std::shared_ptr<TextInserter> inserter = TextInserter::create(backend, desktop.time, desktop.time);

  // Starts an application and puts it in front.
  std::shared_ptr<sim::SimApplication> front(int32_t pid, std::optional<std::string> bundleID,
                                             std::optional<std::string> name = std::nullopt) {
    auto app = desktop.workspace->launch(pid, std::move(bundleID), std::move(name));
    desktop.workspace->bringToFront(pid);
    return app;
  }
  // An ordinary editor, in front and captured as the target.
  std::shared_ptr<sim::SimApplication> targetEditor() {
    auto app = front(editorPID, "com.example.editor", "Editor");
    inserter->captureTarget();
    return app;
  }
  // Another application takes the front, so the target has to be brought back.
  void otherAppInFront() { front(99, "com.example.other", "Other"); }

  // Runs an asynchronous operation until its completion has run.
  template <typename Operation>
  void await(Operation operation) {
    bool done = false;
    operation([&done] { done = true; });
    desktop.time->runUntil(5, [&done] { return done; });
    ASSERT_TRUE(done) << "the operation never completed";
  }
  void insert(const std::string& text, bool casual = false) {
    await([&](TextInserter::Completion c) { inserter->insert(text, casual, std::move(c)); });
  }

  // When each press was posted, in seconds since the harness began.
  std::vector<double> pressTimes() const { return pressTimes_; }
  void recordPressTimes() {
    const double start = desktop.time->seconds();
    desktop.keyboard->onPress = [this, start](const sim::SimKeyboard::Press&) {
      pressTimes_.push_back(desktop.time->seconds() - start);
    };
  }

  bool logged(const std::string& line) const { return logs.contains(line); }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : logs.lines()) n += l == line;
    return n;
  }

 private:
  std::vector<double> pressTimes_;
};

}  // namespace vk::testsupport
