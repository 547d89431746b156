#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

/// A copy of shared state taken once, with its text in the two layouts (compact and pretty),
/// each written the first time it is asked for and kept as a Text made from the string (the
/// string itself, or a type that keeps more beside it). Shared read-only between threads.
template <class State, class Text = std::string>
class sharedView {
 public:
  explicit sharedView(State state) : state_(std::move(state)) {}

  const State& state() const { return state_; }

  /// The text of the state in one layout, made by write(state, pretty) on first use; a thread
  /// that asks while another writes it waits for that one.
  template <class Write>
  const Text& text(bool pretty, Write write) const {
    std::call_once(written_[pretty], [&] { text_[pretty].emplace(write(state_, pretty)); });
    return *text_[pretty];
  }

 private:
  State state_;
  mutable std::once_flag written_[2];
  mutable std::optional<Text> text_[2];
};

/// The latest view of some shared state whose writers count their changes in a generation
/// number: a view is built once per change, however many readers poll it. Guarded by the lock
/// that guards the state.
template <class State, class Text = std::string>
class viewCache {
 public:
  /// The view of generation, from take() when the state changed since the kept one was taken.
  /// The caller holds the state's lock; the view may be used after releasing it.
  template <class Take>
  std::shared_ptr<const sharedView<State, Text>> get(std::uint64_t generation, Take take) {
    if (!view_ || generation_ != generation) {
      view_ = std::make_shared<const sharedView<State, Text>>(take());
      generation_ = generation;
    }
    return view_;
  }

  /// Keeps a view made elsewhere of generation, unless the kept one is of a later generation.
  /// The caller holds the state's lock.
  void offer(std::uint64_t generation, std::shared_ptr<const sharedView<State, Text>> view) {
    if (view_ && generation_ > generation) return;
    view_ = std::move(view);
    generation_ = generation;
  }

 private:
  std::shared_ptr<const sharedView<State, Text>> view_;
  std::uint64_t generation_ = 0;
};
