// The order of the user's input in the desktop window: one queue.
//
// The web view hands the page its input on two ways of its own: the keys one
// at a time, each once the page is done with the one before, and the presses
// and releases of the mouse the same way but apart from the keys. So a press
// made right after some keys can reach the page before them and move the
// focus before they land; and keys typed right after a press (a double click,
// then a word) can reach the page before the press. The window keeps the
// user's input in one queue instead: a press waits here until the page has
// every key handed to the view before it, a key until the page has every
// press and release handed before it, and everything after a waiting event
// waits behind it; then all goes to the view as it came.
//
// The page says what it has: a running count of the keys and one of the
// presses and releases that reached it, from 0 and 0 as it starts. The window
// counts what it hands to the view, so a wait is for a number of events,
// never for a word about one event (a press the view drops, a tap, says
// nothing). The view drops the plain press that comes just before a double
// or triple press (it sees that press waiting behind it), so that the page
// gets one press, counted twice or thrice: such a press is not counted, and
// handed on from here it is dropped the same way.
//
// The wait's bound is a safety net: a hold that gets no word of the page for
// `kInputWaitMs` takes what the page has not had as lost (its counts start
// again from what was handed on) and lets the first waiting event go.
//
//   InputOrder<GdkEvent*> order([] { return next event is a double press; });
//   if (order.take(kind, copy)) return TRUE;                    // held
//   for (auto out : order.page_has(keys, presses)) hand on ... // the page's word
//
// Not thread-safe: used on the window's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace quarvell::platform {

// Without a word of the page for so long while something waits, what the
// page has not had is taken as lost, and the first event waiting goes.
inline constexpr unsigned kInputWaitMs = 3000;
// The most events held at once; beyond, all goes (every wait has an end).
inline constexpr std::size_t kMostHeld = 4096;

enum class InputKind {
  key,           // a key pressed: the page gets it as a key
  key_up,        // a key released
  press,         // a plain press of a mouse button (the page gets it as a press)
  double_press,  // the double or triple press that follows a plain press
  release,       // a release of a mouse button (the page gets it as a release)
  touch,         // a touch begun: it waits for the keys before it, as a press does
  other,         // a move of the pointer, a scroll, a touch moved or ended
};

template <typename Event>
class InputOrder {
 public:
  struct Out {
    Event event;
    bool hand;           // false: dropped, as the view itself would drop it
    std::uint64_t keys;  // the keys handed on up to and with it
  };

  // `double_waits`: whether a double or triple press waits in the window
  // system's queue right behind the event being handed on now (the view then
  // drops a plain press).
  explicit InputOrder(std::function<bool()> double_waits = {}) : double_waits_(std::move(double_waits)) {}

  // An event of the user's for the view. True: it waits here (given back
  // later, by `page_has`, `give_up` or `page_gone`); false: it goes to the
  // view now (counted as handed on).
  bool take(InputKind kind, Event event) {
    if (held_.empty() && !waits(kind)) {
      if (!(kind == InputKind::press && double_waits_ && double_waits_())) count(kind);
      return false;
    }
    held_.push_back({kind, std::move(event)});
    return true;
  }

  // The page's word: it has had `keys` keys and `presses` presses and
  // releases since it started (0 and 0: it starts now). What may go now is
  // given back, in order.
  std::vector<Out> page_has(std::uint64_t keys, std::uint64_t presses) {
    if (keys == 0 && presses == 0) {
      // A page starts: it counts what is handed on from now.
      page_known_ = true;
      keys_.restart();
      mouse_.restart();
    } else if (!page_known_) {
      // A late word of a page gone: nothing to count from.
      return {};
    } else {
      keys_.had_now(keys);
      mouse_.had_now(presses);
    }
    return release(false);
  }

  // No word of the page for a while: what it has not had is taken as lost,
  // and the first waiting event goes, with what follows it as far as the
  // next that waits for it.
  std::vector<Out> give_up() { return release(true); }

  // Everything held goes now, in order (too much held).
  std::vector<Out> flush() {
    std::vector<Out> out;
    while (!held_.empty()) out.push_back(next());
    return out;
  }

  // The page went (another load, its process ended): its counts are unknown
  // until a page starts again, and everything held goes now.
  std::vector<Out> page_gone() {
    page_known_ = false;
    return flush();
  }

  bool holding() const { return !held_.empty(); }
  std::size_t held() const { return held_.size(); }
  // The keys handed on so far, and those the page is known to have (0 while no page speaks).
  std::uint64_t handed() const { return keys_.handed; }
  std::uint64_t page_keys() const { return page_known_ ? keys_.had : 0; }
  std::uint64_t page_presses_missing() const { return page_known_ ? mouse_.handed - mouse_.had : 0; }
  std::uint64_t page_keys_missing() const { return page_known_ ? keys_.handed - keys_.had : 0; }
  bool page_known() const { return page_known_; }

 private:
  struct Held {
    InputKind kind;
    Event event;
  };

  // The events of one way to the page: those handed on, and those the page has (on the window's count).
  struct Way {
    std::uint64_t handed = 0;
    std::uint64_t base = 0;  // handed on before the page started counting
    std::uint64_t had = 0;
    // The page starts counting from 0 now.
    void restart() {
      base = handed;
      had = handed;
    }
    // What was handed on and the page has not had is lost: the page's count goes on from what it is.
    void lost() {
      base += handed - had;
      had = handed;
    }
    void had_now(std::uint64_t count) {
      // More than was handed on: the page counted some the window did not
      // (a tap's press made by the view); it counts from here as it does.
      if (base + count > handed) base = handed - count;
      if (base + count > had) had = base + count;
    }
  };

  // Whether an event of `kind` must wait for the page to have events of the other way.
  bool waits(InputKind kind) const {
    if (!page_known_) return false;
    switch (kind) {
      case InputKind::key:
      case InputKind::key_up:
        return mouse_.had < mouse_.handed;
      case InputKind::press:
      case InputKind::double_press:
      case InputKind::touch:
        return keys_.had < keys_.handed;
      default:
        return false;
    }
  }

  void count(InputKind kind) {
    if (kind == InputKind::key) ++keys_.handed;
    if (kind == InputKind::press || kind == InputKind::double_press || kind == InputKind::release) ++mouse_.handed;
  }

  // The first held event goes (counted), or is dropped when it is a plain
  // press whose double comes right after it.
  Out next() {
    Held first = std::move(held_.front());
    held_.pop_front();
    bool doubled = false;
    if (first.kind == InputKind::press) {
      doubled = held_.empty() ? double_waits_ && double_waits_() : held_.front().kind == InputKind::double_press;
    }
    if (!doubled) count(first.kind);
    return {std::move(first.event), !doubled, keys_.handed};
  }

  // What may go now, in order, as far as an event that waits; `lost`: what
  // the page has not had is taken as lost, and the first event goes.
  std::vector<Out> release(bool lost) {
    std::vector<Out> out;
    if (lost) {
      keys_.lost();
      mouse_.lost();
    }
    while (!held_.empty() && !waits(held_.front().kind)) out.push_back(next());
    return out;
  }

  std::function<bool()> double_waits_;
  std::deque<Held> held_;
  Way keys_;
  Way mouse_;  // presses and releases
  bool page_known_ = false;  // a page counts what it has and says so
};

}  // namespace quarvell::platform
