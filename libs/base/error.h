// Error values and results.
//
// An Error is a cheap, immutable value: empty means success. A non-empty error has a text and
// may wrap causes; `Is` finds a target error through any depth of wrapping and through joined
// errors. Identity, not text, decides `Is`: every error made by `New` (including sentinels kept
// in a global) is distinct from every other, even when the texts are equal.
//
// Thread-safety: Error values may be copied and read from any number of threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity and the given text. Sentinel errors are made this way
  // once and kept, for example `inline const Error ErrDataNotFound = Error::New("data not
  // found");`.
  static Error New(std::string text);

  // "<message>: <cause text>", wrapping `cause` so that Is(result, cause) holds. Wrapping an
  // empty cause gives an error whose text is just `message`.
  static Error Wrap(std::string_view message, const Error& cause);

  // An error with an arbitrary text that wraps `cause` (for texts that do not follow the
  // "<message>: <cause>" pattern, such as a cause embedded in the middle of a sentence).
  static Error WithText(std::string text, const Error& cause);

  // Joins the non-empty errors: empty when all are empty, the one error when only one is
  // non-empty, otherwise an error whose text is their texts joined by "\n" and for which Is
  // holds for each of them.
  static Error Join(const std::vector<Error>& errors);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty for success.
  const std::string& text() const;

  // The errors this one wraps directly (one for Wrap, several for Join).
  const std::vector<Error>& causes() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it at any depth, through joined errors too.
// An empty target matches only an empty error.
bool Is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The operating system's text for the error number `errnum`, with its first letter in lower
// case as the service's messages write causes ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace base
