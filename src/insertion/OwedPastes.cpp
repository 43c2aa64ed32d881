#include "insertion/OwedPastes.h"

#include <algorithm>
#include <cstdint>

namespace vk {

OwedPastes::OwedPastes(Services services) : services_(std::move(services)) {}

OwedPastes::Entry* OwedPastes::find(uint64_t id) {
  return const_cast<Entry*>(static_cast<const OwedPastes*>(this)->find(id));
}

const OwedPastes::Entry* OwedPastes::find(uint64_t id) const {
  auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& entry) { return entry.id == id; });
  return found == entries_.end() ? nullptr : &*found;
}

uint64_t OwedPastes::add(Paste paste) {
  const uint64_t id = nextID_++;
  std::optional<uint64_t> joinedTo;
  for (const Entry& earlier : entries_)
    if (services_.sameApplication(earlier.paste.target, paste.target)) joinedTo = earlier.id;
  Entry& entry = entries_.emplace_back();
  entry.joinedTo = joinedTo;
  entry.id = id;
  entry.paste = std::move(paste);
  entry.pressedAt = services_.clock->uptimeSeconds();
  entry.pasteKeysAtPress = entry.pasteKeysAtHandled = services_.pasteKeys();
  entry.bound = services_.mainQueue->asyncAfter(boundSeconds, [this, id] {
    Ends ends;
    finish(id, false, "nothing came for it in time", ends);
    tell(ends);
  });
  return id;
}

void OwedPastes::pressed(uint64_t id, std::optional<uint64_t> until) {
  if (Entry* entry = find(id)) entry->paste.pressedUntil = until;
}

void OwedPastes::withdraw(uint64_t id) {
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void OwedPastes::keysHandled(uint64_t id) {
  Entry* entry = find(id);
  if (!entry || entry->keysHandled) return;
  entry->keysHandled = true;
  // A key the user pressed before it was handled is handled after it: a
  // request for it still comes, and only one pressed from now on is theirs.
  entry->pasteKeysAtHandled = services_.pasteKeys();
  // A browser's page may look at the formats before its window's answer to
  // the ping comes.
  startLookingIfDue(*entry);
}

std::vector<uint64_t> OwedPastes::candidates(const PasteboardRequestor& requestor) const {
  std::vector<uint64_t> ids;
  for (const Entry& entry : entries_)
    if (services_.requestorOf(requestor, entry.paste.target)) ids.push_back(entry.id);
  return ids;
}

std::optional<uint64_t> OwedPastes::stampedFor(const std::vector<uint64_t>& ids, uint64_t stamp) const {
  // The newest key press it falls within (presses never overlap on the desktop's clock).
  for (size_t i = ids.size(); i-- > 0;) {
    const Entry& entry = *find(ids[i]);
    const auto& from = entry.paste.pressedFrom;
    // A press still going out has no end yet.
    const uint64_t until = entry.paste.pressedUntil.value_or(UINT64_MAX);
    if (!from || *from > until || stamp < *from || stamp > until) continue;
    // The oldest, or one after a paste already fetched: that key press's own.
    if (i == 0 || find(ids.front())->fetched) return entry.id;
    // Made right after its key press: no toolkit stamps a paste it puts off
    // with the key's time, but Qt gives it whatever event came last, which
    // may be a later key press of ours.
    const double since = services_.clock->uptimeSeconds() - entry.pressedAt;
    const uint64_t now = entry.paste.pressedUntil.value_or(stamp) + static_cast<uint64_t>(std::max(0.0, since) * 1000);
    if (now - stamp <= promptMilliseconds) return entry.id;
    return std::nullopt;
  }
  return std::nullopt;
}

bool OwedPastes::userPastedAfterHandled(const Entry& entry) const {
  return entry.keysHandled && services_.pasteKeys() > entry.pasteKeysAtHandled && services_.inFront(entry.paste.target);
}

bool OwedPastes::userPastedAfterPress(const Entry& entry) const {
  return services_.pasteKeys() > entry.pasteKeysAtPress && services_.inFront(entry.paste.target);
}

std::optional<std::string> OwedPastes::answer(const PasteboardRequest& request) {
  Ends ends;
  std::vector<uint64_t> ids = candidates(request.requestor);
  std::optional<std::string> text;
  std::optional<uint64_t> stamped = request.stamp ? stampedFor(ids, *request.stamp) : std::nullopt;
  if (stamped) {
    // Its application handled the earlier key presses first: they went nowhere
    // (fetched ones are done).
    for (uint64_t id : ids) {
      if (id == *stamped) break;
      const bool fetched = find(id)->fetched;
      finish(id, fetched, "its application fetched for a later paste of ours first", ends);
    }
    text = give(*find(*stamped), request);
    tell(ends);
    return text;
  }
  while (!ids.empty()) {
    Entry& head = *find(ids.front());
    if (head.fetched) {
      // A repeat of the request, unless another paste begins: a later paste
      // of ours pressed since the fetch (toolkits ask again at once), the
      // list of formats asked again with a later paste owed, a request
      // stamped later than the fetch (a toolkit asks again with the same
      // stamp), or the user's own paste.
      const bool laterPressed = ids.size() > 1 && find(ids[1])->pressedAt >= head.fetchedAt;
      const bool another = laterPressed || (request.kind == PasteboardRequest::Kind::formats && ids.size() > 1) ||
                           (request.stamp && head.fetchStamp && *request.stamp > *head.fetchStamp) ||
                           userPastedAfterPress(head);
      if (!another) {
        text = textOf(head);
        break;
      }
      finish(head.id, true, {}, ends);
      ids.erase(ids.begin());
      continue;
    }
    if (userPastedAfterHandled(head)) {
      // The request is the user's own paste: what its application handled
      // before it went nowhere; a key press of ours it has not handled yet
      // still comes first.
      std::erase_if(ids, [&](uint64_t id) {
        if (!find(id)->keysHandled) return false;
        finish(id, false, "the user pasted in its window after it had handled ours", ends);
        return true;
      });
      if (!ids.empty()) text = give(*find(ids.front()), request);
      break;
    }
    text = give(head, request);
    break;
  }
  tell(ends);
  return text;
}

std::optional<std::string> OwedPastes::give(Entry& entry, const PasteboardRequest& request) {
  const uint64_t id = entry.id;
  const PasteboardRequest::Kind kind = request.kind;
  if (kind == PasteboardRequest::Kind::text && !entry.fetched) {
    entry.fetched = true;
    entry.fetchStamp = request.stamp;
    entry.fetchedAt = services_.clock->uptimeSeconds();
    entry.look.cancel();
    entry.repeat = services_.mainQueue->asyncAfter(repeatSeconds, [this, id] {
      Ends ends;
      finish(id, true, {}, ends);
      tell(ends);
    });
  } else if (kind == PasteboardRequest::Kind::formats && !entry.fetched) {
    entry.lookedAtFormats = true;
    startLookingIfDue(entry);
  }
  return textOf(entry);
}

void OwedPastes::startLookingIfDue(Entry& entry) {
  if (!entry.keysHandled || !entry.lookedAtFormats || entry.fetched || entry.look) return;
  entry.look = services_.mainQueue->asyncAfter(lookSeconds, [this, id = entry.id] {
    Ends ends;
    finish(id, false, "its application looked at the clipboard and did not paste", ends);
    tell(ends);
  });
}

std::string OwedPastes::textOf(const Entry& entry) const {
  if (entry.paste.alone && entry.joinedTo &&
      std::find(unfetched_.begin(), unfetched_.end(), *entry.joinedTo) != unfetched_.end())
    return *entry.paste.alone;
  return entry.paste.text;
}

void OwedPastes::finish(uint64_t id, bool fetched, const std::string& why, Ends& ends) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& entry) { return entry.id == id; });
  if (found == entries_.end()) return;
  const bool wentIn = fetched || found->fetched;
  if (!wentIn) {
    unfetched_.push_back(id);
    constexpr size_t kept = 16;
    if (unfetched_.size() > kept) unfetched_.erase(unfetched_.begin());
  }
  ends.push_back({std::move(found->paste.ended), wentIn, why});
  entries_.erase(found);
}

void OwedPastes::tell(Ends& ends) {
  for (auto& end : ends)
    if (end.tell) end.tell(end.fetched, end.why);
  ends.clear();
}

void OwedPastes::endAll(const std::string& why) {
  Ends ends;
  while (!entries_.empty()) finish(entries_.front().id, false, why, ends);
  tell(ends);
}

bool OwedPastes::awaitedBy(const std::optional<InsertionTarget>& target) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return !entry.fetched && services_.sameApplication(entry.paste.target, target);
  });
}

}  // namespace vk
