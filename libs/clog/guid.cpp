/*
 * Makes ids by packing time, machine, process and counter bytes into 12 bytes and encoding them as
 * text. Machine bytes, process id and counter live in one Source, built at the first id and shared
 * by all threads. After that only the counter changes, so making an id needs no lock.
 */
#include "clog/guid.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <random>

#include "clog/host.h"

namespace clog {
namespace {

// 32-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^32. Reading
// the text as unsigned char keeps bytes above 127 from being sign-extended into the high bits.
uint32_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The machine's identity: its machine id when the system has one, else its host name, else
// random bytes (still unique per process, only no longer stable across processes).
std::array<uint8_t, 3> MachineBytes() {
  std::string identity;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, identity) && !identity.empty()) break;
    // Drops whatever a failed attempt left behind, so the text is non-empty after the loop only if
    // a file gave it.
    identity.clear();
  }
  if (identity.empty()) identity = Hostname().value_or("");
  uint32_t h = identity.empty() ? std::random_device{}() : Fnv1a(identity);
  // Keeps the top three bytes of the hash: 0xA1B2C3D4 gives A1, B2, C3.
  return {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
          static_cast<uint8_t>(h >> 8)};
}

struct Source {
  std::array<uint8_t, 3> machine = MachineBytes();
  uint16_t pid = static_cast<uint16_t>(::getpid());
  std::atomic<uint32_t> counter{std::random_device{}()};
};

Source& TheSource() {
  // A function-local static is initialised once, even when several threads ask for their first id
  // together.
  static Source source;
  return source;
}

}  // namespace

std::string EncodeGUID(const GUIDBytes& id) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  // 96 bits: 19 whole characters and one of the last bit, padded with zeros.
  char out[20];
  char* p = out;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t b : id) {
    bits = (bits << 8) | b;
    count += 8;
    // Emits the oldest five bits while enough are pending. The first byte gives one character and
    // leaves 3 bits; the second makes 11, gives two characters and leaves 1. Bits already written
    // stay in the upper part of the word until shifted out, and the mask hides them.
    while (count >= 5) {
      count -= 5;
      *p++ = kAlphabet[(bits >> count) & 0x1F];
    }
  }
  // After 96 bits one is left over; shifted up by four it gives index 0 or 16, so an id ends in
  // "0" or "g".
  if (count > 0) *p++ = kAlphabet[(bits << (5 - count)) & 0x1F];
  return std::string(out, p);
}

std::string NewGUIDAt(uint32_t unix_seconds) {
  Source& src = TheSource();
  // The atomic increment alone gives each thread its own number, so relaxed order is enough. Only
  // the low 24 bits enter the id, so the counter part repeats after 16,777,216 ids.
  const uint32_t n = src.counter.fetch_add(1, std::memory_order_relaxed);
  GUIDBytes id = {
      static_cast<uint8_t>(unix_seconds >> 24),
      static_cast<uint8_t>(unix_seconds >> 16),
      static_cast<uint8_t>(unix_seconds >> 8),
      static_cast<uint8_t>(unix_seconds),
      src.machine[0],
      src.machine[1],
      src.machine[2],
      static_cast<uint8_t>(src.pid >> 8),
      static_cast<uint8_t>(src.pid),
      static_cast<uint8_t>(n >> 16),
      static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n),
  };
  return EncodeGUID(id);
}

std::string NewGUID() { return NewGUIDAt(static_cast<uint32_t>(std::time(nullptr))); }

}  // namespace clog
