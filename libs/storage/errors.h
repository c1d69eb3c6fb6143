// The errors that every store engine and the prefix cache share.
//
// Each is one value with its own identity: callers test for it with base::Is, which also finds
// it through any number of wrappings and inside joined errors.
//
// Thread-safety: the values are immutable and may be read from any thread.
#pragma once

#include "base/error.h"

namespace storage {

// The key does not exist, or no service matched.
inline const base::Error ErrDataNotFound = base::Error::New("data not found");

// The store connection is not usable at this moment.
inline const base::Error ErrStorageOffline = base::Error::New("storage is offline");

// A key the prefix cache does not hold while the store cannot be asked: matches both errors
// above; its text is "data not found", a line break and "storage is offline".
inline const base::Error ErrDataNotFoundOffline =
    base::Error::Join({ErrDataNotFound, ErrStorageOffline});

// A key the prefix cache does not hold, asked under MirrorOnly (storage.h) while the store is
// online: the answer needs a read from the store, which the caller chose not to wait for.
inline const base::Error ErrNotMirrored = base::Error::New("key is not in the mirror");

}  // namespace storage
