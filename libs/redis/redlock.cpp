/*
 * Takes and releases a lock that is a single Redis key with an expiry. Lock writes a fresh token
 * with SET NX PX and keeps it in `token_` only when the attempt succeeded in time; Unlock hands
 * that token to a script that compares and deletes in one step on the server. `mu_` covers just
 * the stored token and is not held during a server call.
 */
#include "redis/redlock.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace redis {
namespace {

constexpr std::string_view kTakenText = "lock already taken, locked nodes: [0]";

// Deletes the key only while it holds the caller's token.
constexpr const char* kReleaseScript =
    "if redis.call(\"GET\", KEYS[1]) == ARGV[1] then return redis.call(\"DEL\", KEYS[1]) "
    "else return 0 end";

// A marker that every taken error wraps, so that IsLockTaken can find it by identity.
const base::Error kTakenMarker = base::Error::New(std::string(kTakenText));

base::Error Taken() { return base::Error::WithText(std::string(kTakenText), kTakenMarker); }

base::Error NodeError(const base::Error& cause) { return base::Error::Wrap("node #0", cause); }

// 16 random bytes in base64: unguessable, so no other holder can release the lock by chance.
std::string NewToken() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    // getrandom can return fewer bytes than asked, or -1 when interrupted; either way the loop
    // asks again for what is still lacking.
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 12 bits wait in `acc`; older ones are shifted out or masked off. 16 bytes are 128
    // bits: 21 full characters and 2 bits over, which make the 22nd, and "==" brings the token to
    // 24.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  out += "==";
  return out;
}

base::Duration RandomPause() {
  // One generator per thread, so no lock is needed. The random length keeps waiting clients from
  // retrying in step.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 249)(rng));
}

}  // namespace

const base::Error ErrFailed = base::Error::New("failed to acquire lock");

bool IsLockTaken(const base::Error& err) { return base::Is(err, kTakenMarker); }

Mutex::Mutex(std::shared_ptr<Client> client, std::string name, base::Duration expiry, int tries)
    : client_(std::move(client)), name_(std::move(name)), expiry_(expiry), tries_(tries) {}

std::string Mutex::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

base::Error Mutex::Lock() {
  // PX refuses 0, so an expiry below 1 ms is sent as 1.
  const auto expiry_ms =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(expiry_).count());
  // With an expiry of 8 s, an attempt may take 400 ms, the drift allowance is 80 ms, and the lock
  // counts only when less than 7920 ms have passed.
  const base::Duration attempt_limit = expiry_ / 20;
  const base::Duration drift = expiry_ / 100;
  base::Error last = ErrFailed;
  for (int i = 0; i < tries_; ++i) {
    if (i > 0) std::this_thread::sleep_for(RandomPause());
    std::string token = NewToken();
    // Taken before the command is sent, so `elapsed` is never shorter than the time the key has
    // existed on the server.
    auto start = base::Clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), attempt_limit);
    base::Result<Reply> reply =
        client_->Do(ctx, {"SET", name_, token, "NX", "PX", std::to_string(expiry_ms)});
    cancel();
    auto elapsed = base::Clock::now() - start;
    if (!reply) {
      last = NodeError(reply.error());
      continue;
    }
    // SET with NX answers nil when the key already exists.
    if (reply->IsNil()) {
      last = Taken();
      continue;
    }
    if (elapsed < expiry_ - drift) {
      std::lock_guard lock(mu_);
      token_ = std::move(token);
      return {};
    }
    // Held too briefly to be of use: give it back so the next attempt can take it afresh.
    auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), attempt_limit);
    // The result is ignored: if the script does not run, the key still lapses by its expiry.
    client_->Do(rctx, {"EVAL", kReleaseScript, "1", name_, token});
    rcancel();
    last = ErrFailed;
  }
  return last;
}

base::Error Mutex::Unlock() {
  std::string token = this->token();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), expiry_ / 20);
  base::Result<Reply> reply = client_->Do(ctx, {"EVAL", kReleaseScript, "1", name_, token});
  cancel();
  if (!reply) return NodeError(reply.error());
  // The script returns 1 only when it deleted the key. `token_` is not cleared, so a second Unlock
  // finds the key gone, or holding another token, and gets the taken error.
  if (reply->type == Reply::Type::kInteger && reply->integer == 1) return {};
  return Taken();
}

}  // namespace redis
