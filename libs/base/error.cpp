/*
 * Builds immutable error nodes, each holding its finished text and its causes, and searches them.
 * Wrapping and joining compose the text once, at creation, and keep the causes as a tree that Is
 * walks later. An error without a node reads as empty text and no causes.
 */
#include "base/error.h"

#include <cstring>

#include "absl/strings/ascii.h"

namespace base {

namespace {

const std::string& EmptyText() {
  // Never destroyed, so references handed out stay valid while other statics are torn down at
  // exit.
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

const std::vector<Error>& NoCauses() {
  static const std::vector<Error>* const kNone = new std::vector<Error>();
  return *kNone;
}

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}}));
}

Error Error::Wrap(std::string_view message, const Error& cause) {
  if (cause.ok()) return New(std::string(message));
  std::string text;
  // The 2 is the separator: "read" around "eof" takes 4 + 2 + 3 = 9 bytes.
  text.reserve(message.size() + 2 + cause.text().size());
  text.append(message).append(": ").append(cause.text());
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::WithText(std::string text, const Error& cause) {
  // The cause's text is not added to the new one, but Is still finds the cause.
  if (cause.ok()) return New(std::move(text));
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> present;
  for (const Error& e : errors) {
    if (!e.ok()) present.push_back(e);
  }
  if (present.empty()) return Error();
  // A lone error comes back as itself, with no joining node around it.
  if (present.size() == 1) return present.front();
  std::string text = present.front().text();
  for (size_t i = 1; i < present.size(); ++i) text.append("\n").append(present[i].text());
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(present)}));
}

const std::string& Error::text() const { return node_ ? node_->text : EmptyText(); }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : NoCauses(); }

bool Is(const Error& err, const Error& target) {
  if (err == target) return true;
  if (target.ok()) return false;
  // Depth first, through every branch of a joined error.
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  return text;
}

}  // namespace base
