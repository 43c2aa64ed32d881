#pragma once

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Keyboard.h"
#include "platform/MainQueue.h"
#include "platform/linux/X11Keys.h"

namespace vk::linux_backend {

// Synthetic keys through XTest, as if typed on the keyboard. Command is the
// Control key. Modifiers the user holds through XTest are lifted for the
// press and held again after it, with an unbound key so that none reads as
// pressed alone; the server is held meanwhile, so that the user's own release
// of such a key (xdotool, a VNC server) comes before the lift or after the key
// is held again, never in between, where it would be lost and the key held
// for good. The server lets no XTest event release a key that a physical
// keyboard holds down: while one is in force the press is not made at all. A
// character that no key of the layout makes is typed on a
// spare keycode that is given the character's keysym for the moment; spare
// keys keep their characters until typing has paused, so an application that
// reads the keymap late still finds the character it was sent. Main thread.
class XTestKeyboard : public Keyboard, public std::enable_shared_from_this<XTestKeyboard> {
 public:
  // Seconds of quiet after which the spare keys are given back.
  static constexpr double spareKeysReleaseDelay = 1.0;

  // None when the server has no XTest.
  static std::shared_ptr<XTestKeyboard> create(std::shared_ptr<X11Connection> connection,
                                               std::shared_ptr<MainQueue> main,
                                               std::shared_ptr<SyntheticKeyLedger> ledger);
  ~XTestKeyboard() override;

  std::unique_ptr<KeyPress> makeKeyPress(uint16_t keyCode) override;
  // A keycode that the keymap leaves without any keysym: every toolkit still
  // sees a key go by, no shortcut can name it and nothing is typed.
  bool tapUnboundKey() override;
  bool refusesPresses() override;
  // One press of the key (or the text in its place) with exactly `flags`
  // held; false, with nothing sent, when other modifiers stay in force.
  bool post(KeySym keysym, uint64_t flags, const std::u16string& text, const std::function<bool()>& lastLook);
  // The spare keys' characters given back now; the program ends without
  // tearing the keyboard down.
  void releaseSpareKeys();

 private:
  XTestKeyboard(std::shared_ptr<X11Connection> connection, std::shared_ptr<MainQueue> main,
                std::shared_ptr<SyntheticKeyLedger> ledger);
  void fake(unsigned keycode, bool press);
  void tap(unsigned keycode);
  // The keycode that makes the keysym without modifiers; a spare one is bound
  // to it when the layout has none.
  unsigned keycodeFor(KeySym keysym, std::set<unsigned>& usedInThisPress);
  // A keycode to bind: a free one, else the one bound longest ago that this
  // press has not used, else (a keymap with no free keycode) the last one, lent.
  unsigned keycodeToBind(const std::set<unsigned>& usedInThisPress);
  // A keycode the keymap gives no keysym at all; 0 when there is none.
  unsigned freeKeycode();
  // Spare keys are given back once typing has paused.
  void releaseSpareKeysLater();
  // The keys our XTest device holds (the server's keys, where it cannot say).
  KeycodeSet keysWeCanRelease();
  // The modifier keys among `down`.
  std::vector<unsigned> modifierKeysAmong(const KeycodeSet& down);
  // Lifts the held modifiers, runs `keys` (none: nothing) if no other
  // modifier is in force then, and holds the lifted ones again; false when
  // one was, and nothing ran. The server takes no other client's requests
  // from the lift until they are held again; `keys` only sends requests.
  bool withModifiersLifted(const std::function<void(const XkbStateRec& state)>& keys);
  // Holds the lifted keys down again, followed by a tap of `unbound`.
  void pressAgain(const std::vector<unsigned>& lifted, unsigned unbound);
  // Modifiers in force that leave the meaning of our keys alone.
  unsigned ignorableModifiers();

  std::shared_ptr<X11Connection> connection_;
  std::shared_ptr<MainQueue> main_;
  std::shared_ptr<SyntheticKeyLedger> ledger_;
  std::unique_ptr<XTestKeyboardKeys> ourKeys_;
  struct Binding {
    KeySym keysym;
    unsigned keycode;
    // What the keycode made before, given back on release.
    std::vector<KeySym> original;
  };
  // Least recently used first.
  std::list<Binding> bound_;
  WorkItem releaseTimer_;
};

}  // namespace vk::linux_backend
