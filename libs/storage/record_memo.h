// The records a thread decoded from the mirror lately, kept for the next read of the same bytes.
//
// A thread reads the same few records again and again: the client and the session of a card are
// read by every check and every payment of that card, and a client changes far less often than
// it is read. Decoding a record costs more than the rest of its look-up, so each thread keeps,
// per record type, the records it decoded last, by key, with the bytes each came from. A read of
// the same key that finds the same bytes gets a copy of the record decoded then. A decode depends
// on nothing but the bytes, so the copy is what the decode would give; bytes that changed are
// decoded again, and nothing has to be told when the store changes.
//
// Only decodes into a zero record are kept and served: a decode into a record that holds values
// already keeps those the document does not mention. A failed decode is not kept. A record of
// more than kMaxMemoBytes is decoded every time, so that what a thread keeps stays small: at most
// kMemoSlots records of each type.
//
// Thread-safety: each thread has its own records.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/encoding.h"

namespace storage {

inline constexpr size_t kMemoSlots = 32;
inline constexpr size_t kMaxMemoBytes = 4096;

template <typename T>
concept Memoizable = JsonDecodable<T> && std::default_initializable<T> && std::copyable<T> &&
    std::equality_comparable<T>;

// `json`, read under `key`, decoded into `target` as DecodeJsonInto does, from this thread's copy
// when it decoded the same bytes under the same key last.
template <JsonDecodable T>
base::Error DecodeMemoized(std::string_view key, std::string_view json, T& target) {
  if constexpr (!Memoizable<T>) {
    return DecodeJsonInto(json, target);
  } else {
    // Never destroyed: a thread may still read while the process ends.
    static const T* const zero = new T();
    if (json.size() > kMaxMemoBytes || !(target == *zero)) return DecodeJsonInto(json, target);

    // Keys are spread over the slots by their hash; a key takes the slot over from the one
    // before it.
    struct Slot {
      bool used = false;
      std::string key;
      std::string json;
      T record;
    };
    thread_local std::array<Slot, kMemoSlots> slots;
    Slot& slot = slots[std::hash<std::string_view>{}(key) % kMemoSlots];
    if (slot.used && slot.key == key && slot.json == json) {
      target = slot.record;
      return {};
    }
    if (base::Error err = DecodeJsonInto(json, target); err) return err;
    slot.used = true;
    slot.key.assign(key);
    slot.json.assign(json);
    slot.record = target;
    return {};
  }
}

}  // namespace storage
