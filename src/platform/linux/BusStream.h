#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::linux_backend {

// One direction of a D-Bus connection, read as it passes through: the
// greeting's lines, then each message's header. It keeps only what tells
// whether the bus answers; message bodies are counted past, never kept.
class BusStream {
 public:
  enum class Sender { client, bus };

  struct Message {
    uint8_t type = 0;
    bool noReplyExpected = false;
    uint32_t serial = 0;
    std::optional<uint32_t> replySerial;
    std::string destination;
    std::string member;
  };

  // What one read completed, in order of arrival.
  struct Read {
    int lines = 0;       // greeting lines; the client's BEGIN is not one
    bool began = false;  // the client's BEGIN
    std::vector<Message> messages;
  };

  static constexpr uint8_t methodCall = 1, methodReturn = 2, error = 3;
  static constexpr size_t maxLineBytes = 16 * 1024;
  static constexpr size_t maxHeaderBytes = 64 * 1024;
  static constexpr uint64_t maxMessageBytes = uint64_t{128} << 20;

  explicit BusStream(Sender sender) : sender_(sender) {}

  // For the bus's side: it answers each greeting line the client sent, and
  // speaks messages only once the client has begun and every line is answered.
  void expectAnswers(int lines, bool clientBegan);

  // Reads the next bytes. False, with `problem()`, when they are not D-Bus
  // within the bounds above; nothing more is read after that.
  bool feed(const uint8_t* data, size_t size, Read& read);
  const std::string& problem() const { return problem_; }

 private:
  enum class State { credentialsByte, lines, messages, failed };

  void takeLine(Read& read);
  bool fail(std::string problem);

  Sender sender_;
  State state_ = sender_ == Sender::client ? State::credentialsByte : State::lines;
  int answersOwed_ = 0;  // bus side: lines the client is waiting on
  bool clientBegan_ = false;
  std::string problem_;
  std::string pending_;       // the line or header read so far
  uint64_t afterHeader_ = 0;  // the padding and body of the message being read
  uint64_t skip_ = 0;         // bytes of the current message still to pass
};

}  // namespace vk::linux_backend
