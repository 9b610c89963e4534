#pragma once

// What a page's command call looks like on the native side: the invocation
// that the desktop shell hands to the one command handler, the resolver that
// answers the page, and the native end of a page's streaming channel.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvanel {

// The native end of a channel that a page created and passed as a command
// argument. It reaches one page load of one window: after that page is
// reloaded or closed, sends fail and nothing reaches the new page. Copies of
// the shared pointer reach the same page.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;

  // Unique in the process, across windows and page loads.
  virtual std::uint64_t id() const = 0;

  // Queues one message (JSON text) for the page without waiting. Messages
  // reach the channel's handler in the order in which they were sent. A
  // failure (the page is gone, the event loop has ended) is a text.
  virtual std::expected<void, std::string> send(std::string json_text) = 0;

  // Tells the page that no message follows; the page then forgets the channel.
  virtual std::expected<void, std::string> close() = 0;
};

using StreamChannelPtr = std::shared_ptr<StreamChannel>;

// How one page call was answered, as JSON text: the result for a resolution,
// and for a rejection either an error object or a JSON string.
struct CommandOutcome {
  bool resolved = false;
  std::string json_text;
};

// Answers one page call exactly once, from any thread. Moving it hands the
// duty on; a resolver dropped without an answer rejects the call, so a page
// never waits forever on a handler that lost its resolver.
class Resolver {
 public:
  using Settle = std::function<void(CommandOutcome)>;

  Resolver() = default;
  explicit Resolver(Settle settle);
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  // Resolves the page's promise with `value`. An ordered value keeps its
  // keys in insertion order (a record's declared order); a plain one sorts
  // them. Anything else is taken as a plain JSON value.
  void resolve(const nlohmann::json& value);
  void resolve(const nlohmann::ordered_json& value);
  template <typename T>
  requires(
      !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
      !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json>) void resolve(T&& value) {
    resolve(nlohmann::json(std::forward<T>(value)));
  }
  // Rejects with an error object (the application's error records).
  void reject(const nlohmann::json& error_object);
  // Rejects with a plain text (the shell's own refusals, argument errors).
  void reject_text(std::string_view message);

  // False once answered (or when moved from).
  bool pending() const { return static_cast<bool>(settle_); }

  // The text a dropped resolver rejects with.
  static constexpr std::string_view kDroppedText = "The command ended without an answer";

 private:
  void finish(CommandOutcome outcome);
  Settle settle_;
};

// One page call that passed the window's grants.
struct Invocation {
  std::string window_label;
  std::string command;
  // The arguments object. A channel argument stays in it as a marker object;
  // its native end is in `channels` under the same key.
  nlohmann::json payload = nlohmann::json::object();
  std::vector<std::pair<std::string, StreamChannelPtr>> channels;
  Resolver resolver;

  // The native end of the channel passed under `key`, or null.
  StreamChannelPtr channel(std::string_view key) const;
};

// The one handler of page calls. Returns whether it knows the command; when
// it returns false it must leave `resolver` in place, and the shell answers
// "Command <name> not found". When it returns true it answers through the
// resolver, now or later from any thread (moving the resolver out).
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace sorvanel
