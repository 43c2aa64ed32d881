#pragma once

#include <stdexcept>
#include <string>

namespace vk {

// An error of a platform call or of our own boundary code: a domain, a code and
// a description fit to show in a log line.
class SystemError : public std::runtime_error {
 public:
  SystemError(std::string domain, long code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  std::string localizedDescription() const { return what(); }

 private:
  std::string domain_;
  long code_;
};

}  // namespace vk
