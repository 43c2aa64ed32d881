#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "insertion/TextInserterBackend.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/Pasteboard.h"

namespace vk {

// Our pastes whose applications still owe us the fetch of their text. The
// clipboard holds the user's own copy for everybody; only the application a
// Ctrl+V of ours went to gets that paste's text, once, in the order of our
// key presses. A clipboard history, another window and the user's own pastes
// elsewhere never see a dictation, and a window that fetches late still gets
// its own. Main thread.
//
// Which of an application's owed pastes a request is for: the one whose key
// press the request is stamped within, when it is stamped so and made right
// away (a toolkit stamps a paste with the time of its key); otherwise the
// oldest. A paste is owed no more once its application fetched its text (a
// repeat of the request just after is answered alike), and ends unfetched
// once its application has shown it handled the key without fetching: it
// fetched for a later key press of ours first, the user pressed a paste key
// of their own in its window after it had handled ours, or it looked at the
// clipboard's formats after handling ours and never asked for the text. Past
// the bound nobody waits for it any more.
class OwedPastes {
 public:
  // How long a paste is owed at most after its key press.
  static constexpr double boundSeconds = 30;
  // How long after a fetch the same application's requests still get that
  // paste's text: toolkits ask again (another format, the data after the list).
  static constexpr double repeatSeconds = 1;
  // How long an application that looked at the formats after handling our
  // key press has to ask for the text before it is taken not to paste it.
  static constexpr double lookSeconds = 2;
  // A request made longer than this after the time it is stamped with was
  // put off, and its stamp may be any later event's.
  static constexpr uint64_t promptMilliseconds = 1000;

  struct Services {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<const Clock> clock;
    // Whether a requestor belongs to the application of a target (none: anybody's).
    std::function<bool(const PasteboardRequestor&, const std::optional<InsertionTarget>&)> requestorOf;
    // Whether two targets may be one application.
    std::function<bool(const std::optional<InsertionTarget>&, const std::optional<InsertionTarget>&)> sameApplication;
    // Whether the application in front may be that of a target.
    std::function<bool(const std::optional<InsertionTarget>&)> inFront;
    // How many paste keys the user has pressed so far.
    std::function<uint64_t()> pasteKeys;
  };

  struct Paste {
    std::string text;
    // The text as it goes in when the paste before it into the same
    // application turns out not to have gone in: it was joined to that one.
    std::optional<std::string> alone;
    // Whose requests are its fetch; none: anybody's.
    std::optional<InsertionTarget> target;
    // The desktop time right before and right after its key press, where known.
    std::optional<uint64_t> pressedFrom, pressedUntil;
    // Told once, when it is owed no more: whether its text was fetched, and
    // why not, for the log.
    std::function<void(bool fetched, const std::string& why)> ended;
  };

  explicit OwedPastes(Services services);
  OwedPastes(const OwedPastes&) = delete;
  OwedPastes& operator=(const OwedPastes&) = delete;

  // Right before the paste's key press goes out (its application may ask at
  // once); gives its number.
  uint64_t add(Paste paste);
  // The key press went out; `until` is the desktop time right after it.
  void pressed(uint64_t id, std::optional<uint64_t> until);
  // The key press could not be made: the paste is gone, and told nothing.
  void withdraw(uint64_t id);
  // Its application has handled the key press (and made whatever request it
  // made for it), or cannot tell when it has.
  void keysHandled(uint64_t id);
  // The text to answer a request with; none: the clipboard's own contents.
  std::optional<std::string> answer(const PasteboardRequest& request);
  // Every paste is owed no more: fetched where its text already was, else
  // not fetched, with `why`.
  void endAll(const std::string& why);
  // Whether a paste still waits for its fetch by what may be the application
  // of `target` (none: any).
  bool awaitedBy(const std::optional<InsertionTarget>& target) const;
  bool empty() const { return entries_.empty(); }
  bool holds(uint64_t id) const { return find(id) != nullptr; }
  // Whether paste `id` still waits for its fetch.
  bool awaiting(uint64_t id) const {
    const Entry* entry = find(id);
    return entry && !entry->fetched;
  }

 private:
  struct Entry {
    uint64_t id;
    Paste paste;
    double pressedAt;
    bool fetched = false;
    bool keysHandled = false;
    // Its application asked for the list of formats since the key press.
    bool lookedAtFormats = false;
    // The user's paste keys at its key press, and when its application had
    // handled it.
    uint64_t pasteKeysAtPress = 0, pasteKeysAtHandled = 0;
    // The paste before it into the same application, owed when it was added.
    std::optional<uint64_t> joinedTo;
    // The stamp of the request that fetched it, and when, in uptime seconds.
    std::optional<uint64_t> fetchStamp;
    double fetchedAt = 0;
    WorkItem bound, repeat, look;
  };
  // Ends are told once the list is done with: a listener may add a paste.
  struct End {
    std::function<void(bool fetched, const std::string& why)> tell;
    bool fetched;
    std::string why;
  };
  using Ends = std::vector<End>;

  Entry* find(uint64_t id);
  const Entry* find(uint64_t id) const;
  // The entries a request of `requestor` may be for, oldest first.
  std::vector<uint64_t> candidates(const PasteboardRequestor& requestor) const;
  // The entry a request stamped `stamp` names by its key press, when it may
  // be trusted to; none otherwise.
  std::optional<uint64_t> stampedFor(const std::vector<uint64_t>& ids, uint64_t stamp) const;
  // The user pressed a paste key of their own in the entry's window after
  // it had handled ours: its application handles that key after ours.
  bool userPastedAfterHandled(const Entry& entry) const;
  // The user pressed one after ours: its application's request after the
  // fetch of ours is for theirs.
  bool userPastedAfterPress(const Entry& entry) const;
  std::optional<std::string> give(Entry& entry, const PasteboardRequest& request);
  // Once its application has handled the key press and looked at the
  // formats, it has a while to ask for the text.
  void startLookingIfDue(Entry& entry);
  // Its text, or its text alone when the paste it was joined to never went in.
  std::string textOf(const Entry& entry) const;
  // Takes the entry out, its end added to `ends`.
  void finish(uint64_t id, bool fetched, const std::string& why, Ends& ends);
  static void tell(Ends& ends);

  Services services_;
  std::vector<Entry> entries_;
  // The latest pastes that ended unfetched, newest last, a few at most.
  std::vector<uint64_t> unfetched_;
  uint64_t nextID_ = 1;
};

}  // namespace vk
