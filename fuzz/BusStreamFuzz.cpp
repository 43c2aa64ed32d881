// Arbitrary bytes from either side of an accessibility bus connection, as
// the relay reads them: whatever comes, the reader stays within its bounds,
// and how the bytes are cut into reads changes nothing of what it finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/BusStream.h"

namespace {

using vk::linux_backend::BusStream;

struct Outcome {
  bool ok = true;
  std::string problem;
  int lines = 0;
  bool began = false;
  std::vector<BusStream::Message> messages;
};

Outcome readAll(BusStream::Sender sender, int answersOwed, bool clientBegan, const uint8_t* data, size_t size,
                size_t piece) {
  BusStream stream(sender);
  stream.expectAnswers(answersOwed, clientBegan);
  Outcome outcome;
  BusStream::Read read;
  for (size_t at = 0; at < size && outcome.ok; at += piece) outcome.ok = stream.feed(data + at, std::min(piece, size - at), read);
  outcome.problem = stream.problem();
  outcome.lines = read.lines;
  outcome.began = read.began;
  outcome.messages = std::move(read.messages);
  return outcome;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.ok != b.ok || a.problem != b.problem || a.lines != b.lines || a.began != b.began ||
      a.messages.size() != b.messages.size())
    return false;
  for (size_t k = 0; k < a.messages.size(); ++k) {
    const auto& x = a.messages[k];
    const auto& y = b.messages[k];
    if (x.type != y.type || x.noReplyExpected != y.noReplyExpected || x.serial != y.serial ||
        x.replySerial != y.replySerial || x.destination != y.destination || x.member != y.member)
      return false;
  }
  return true;
}

}  // namespace

// The first byte chooses the side, the answers the bus owes and the size of
// the second reading's pieces; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  const auto sender = choice & 1 ? BusStream::Sender::bus : BusStream::Sender::client;
  const int owed = (choice >> 1) & 3;
  const bool began = (choice >> 3) & 1;
  const size_t piece = static_cast<size_t>(choice >> 4) + 1;
  const Outcome whole = readAll(sender, owed, began, data + 1, size - 1, std::max<size_t>(size, 1));
  const Outcome cut = readAll(sender, owed, began, data + 1, size - 1, piece);
  if (!same(whole, cut)) __builtin_trap();
  for (const auto& message : whole.messages) {
    if (message.destination.size() > BusStream::maxHeaderBytes || message.member.size() > BusStream::maxHeaderBytes)
      __builtin_trap();
  }
  return 0;
}
