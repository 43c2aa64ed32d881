/*
 * Follows one direction of a D-Bus connection as a state machine that feed() drives. Bytes may be
 * cut anywhere: pending_ holds the unfinished line or header between calls, and skip_ the body
 * bytes still to pass. The client's stream reports its greeting lines and BEGIN in Read, which is
 * what expectAnswers() on the bus's stream takes, so the two sides are read in step. A failure is
 * final.
 */
#include "platform/linux/BusStream.h"

#include <algorithm>
#include <cstring>

namespace vk::linux_backend {

namespace {

constexpr size_t fixedHeaderBytes = 16;
// Header field codes.
constexpr uint8_t memberField = 3, replySerialField = 5, destinationField = 6;

// Rounds up to a multiple: with 8, 17 gives 24 and 16 stays 16.
uint64_t alignedTo(uint64_t offset, uint64_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

// Takes the most significant byte first, wherever the byte order puts it: 10 00 00 00 in hex is 16
// when little-endian. The caller makes sure that four bytes are there.
uint32_t readU32(const std::string& bytes, size_t at, bool littleEndian) {
  uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const auto byte = static_cast<uint8_t>(bytes[at + static_cast<size_t>(littleEndian ? 3 - k : k)]);
    value = value << 8 | byte;
  }
  return value;
}

bool littleEndian(const std::string& header) { return header[0] == 'l'; }

// The length leaves out the padding that brings the header to a multiple of 8.
uint32_t fieldsLength(const std::string& header) { return readU32(header, 12, littleEndian(header)); }

// The fields this reader cares for, from a whole header. Fields of a type it
// does not know end the reading: what follows cannot be found without it.
BusStream::Message fieldsOf(const std::string& header) {
  const bool little = littleEndian(header);
  BusStream::Message message;
  message.type = static_cast<uint8_t>(header[1]);
  message.noReplyExpected = (static_cast<uint8_t>(header[2]) & 0x1) != 0;
  message.serial = readU32(header, 8, little);
  const size_t end = header.size();
  size_t at = fixedHeaderBytes;
  while (true) {
    // Each field starts on a multiple of 8: its code, then a signature made of length, type and a
    // zero byte. A member "Hello" at 16 has its length at 20 and its text at 24, ends with its
    // zero at 30, and the next field is looked for at 32.
    at = alignedTo(at, 8);
    if (at + 3 > end) break;
    const auto code = static_cast<uint8_t>(header[at]);
    const auto signatureLength = static_cast<uint8_t>(header[at + 1]);
    if (signatureLength != 1 || at + 4 > end || header[at + 3] != '\0') break;
    const char type = header[at + 2];
    at += 4;
    if (type == 's' || type == 'o') {
      at = alignedTo(at, 4);
      if (at + 4 > end) break;
      const uint32_t length = readU32(header, at, little);
      at += 4;
      // Equal is refused too, since the terminating zero must also fit.
      if (length >= end - std::min(at, end)) break;
      if (code == memberField) message.member = header.substr(at, length);
      if (code == destinationField) message.destination = header.substr(at, length);
      at += length + 1;
    } else if (type == 'g') {
      if (at + 1 > end) break;
      // May step past the end; the check at the top of the loop catches that.
      at += 1 + static_cast<uint8_t>(header[at]) + 1;
    } else if (type == 'u') {
      at = alignedTo(at, 4);
      if (at + 4 > end) break;
      if (code == replySerialField) message.replySerial = readU32(header, at, little);
      at += 4;
    } else {
      break;
    }
  }
  return message;
}

}  // namespace

// Has to come before the bus's answers are fed, or feed() takes them for unasked speech. Counts
// add up over calls, and a begun client stays begun.
void BusStream::expectAnswers(int lines, bool clientBegan) {
  answersOwed_ += lines;
  clientBegan_ = clientBegan_ || clientBegan;
}

bool BusStream::fail(std::string problem) {
  state_ = State::failed;
  problem_ = std::move(problem);
  pending_.clear();
  return false;
}

void BusStream::takeLine(Read& read) {
  std::string line = std::move(pending_);
  pending_.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each bus line settles one line owed. BEGIN gets no answer and so is not counted; the bytes
  // after it, even in the same read, are messages.
  if (sender_ == Sender::bus) {
    --answersOwed_;
    ++read.lines;
  } else if (line == "BEGIN") {
    read.began = true;
    state_ = State::messages;
  } else {
    ++read.lines;
  }
}

bool BusStream::feed(const uint8_t* data, size_t size, Read& read) {
  size_t at = 0;
  while (at < size) {
    switch (state_) {
      case State::failed:
        return false;
      case State::credentialsByte:
        if (data[at] != 0) return fail("the greeting does not start with the credentials byte");
        ++at;
        state_ = State::lines;
        break;
      case State::lines: {
        // Checked before a line is read, so a message that follows the last answer in the same
        // read is not mistaken for a line. No byte is consumed by the switch.
        if (sender_ == Sender::bus && answersOwed_ <= 0) {
          if (!clientBegan_) return fail("the bus spoke before it was asked");
          state_ = State::messages;
          break;
        }
        const auto* newline = static_cast<const uint8_t*>(std::memchr(data + at, '\n', size - at));
        const size_t take = newline ? static_cast<size_t>(newline - (data + at)) + 1 : size - at;
        // Measured over all reads of the line, so a line without an end cannot grow pending_ past
        // the bound.
        if (pending_.size() + take > maxLineBytes) return fail("a greeting line is longer than 16 KiB");
        pending_.append(reinterpret_cast<const char*>(data + at), take);
        at += take;
        if (newline) takeLine(read);
        break;
      }
      case State::messages: {
        if (skip_ > 0) {
          const uint64_t passed = std::min<uint64_t>(skip_, size - at);
          at += passed;
          skip_ -= passed;
          break;
        }
        // A header is gathered in two steps: the fixed 16 bytes, which tell the length of the
        // fields, then the fields themselves.
        const size_t wanted =
            pending_.size() < fixedHeaderBytes ? fixedHeaderBytes : fixedHeaderBytes + fieldsLength(pending_);
        const size_t take = std::min(wanted - pending_.size(), size - at);
        pending_.append(reinterpret_cast<const char*>(data + at), take);
        at += take;
        // True once per message, just as the fixed part is complete. The lengths are checked here
        // before the next round relies on them.
        if (pending_.size() == fixedHeaderBytes && wanted == fixedHeaderBytes) {
          if (pending_[0] != 'l' && pending_[0] != 'B') return fail("a message of unknown byte order");
          if (pending_[1] == 0) return fail("a message of no type");
          if (pending_[3] != 1) return fail("a message of an unknown protocol version");
          const uint32_t fields = fieldsLength(pending_);
          if (fields > maxHeaderBytes) return fail("a message header is longer than 64 KiB");
          // With 109 bytes of fields and a body of 40, the header is padded from 125 to 128 and
          // the total is 168, leaving 43 to skip after the fields: 3 of padding and 40 of body.
          const uint64_t total = alignedTo(fixedHeaderBytes + fields, 8) + readU32(pending_, 4, littleEndian(pending_));
          if (total > maxMessageBytes) return fail("a message is longer than 128 MiB");
          afterHeader_ = total - fixedHeaderBytes - fields;
        }
        // The message is reported as soon as its header is whole, possibly before its body has
        // arrived. Without fields this holds in the same round as the checks above.
        if (pending_.size() >= fixedHeaderBytes && pending_.size() == fixedHeaderBytes + fieldsLength(pending_)) {
          read.messages.push_back(fieldsOf(pending_));
          pending_.clear();
          skip_ = afterHeader_;
        }
        break;
      }
    }
  }
  // Matters for an empty read, which does not enter the loop: a failed stream still answers false.
  return state_ != State::failed;
}

}  // namespace vk::linux_backend
