#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/PosixProcesses.h"

namespace vk::testsupport {

// Our HTTP server on 127.0.0.1 at a port of its own, serving the files of a
// folder the test fills (see loopback_http_server.py for the query words that
// cut, stall or refuse an answer). Ends with the object.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(const std::filesystem::path& workFolder) : folder_(workFolder / "served") {
    std::filesystem::create_directories(folder_);
    ProcessCommand command{"/usr/bin/python3", {std::string(VK_SOURCE_DIR) + "/tests/support/loopback_http_server.py", folder_.string()}, {}};
    auto spawned = processes_.spawn(command, [](std::string_view) {});
    if (!spawned.child) throw std::runtime_error("cannot start the HTTP server: " + spawned.error);
    child_ = std::move(spawned.child);
    auto read = child_->readLine(20);
    if (read.status != ChildProcess::ReadStatus::line || read.line.rfind("port ", 0) != 0)
      throw std::runtime_error("the HTTP server did not say its port");
    port_ = std::stoi(read.line.substr(5));
  }
  ~LoopbackHttpServer() {
    if (child_) child_->terminate(2);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Serves `bytes` at "/<name>".
  void serve(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + pathAndQuery;
  }
  // "<path> <first byte asked for, or - without a Range>" per request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream log(folder_.parent_path() / "requests.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path folder_;
  linux_backend::PosixProcesses processes_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace vk::testsupport
