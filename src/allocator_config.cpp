// Settings of jemalloc, the service's allocator, read by it before its first allocation.
// MALLOC_CONF in the environment still overrides them.
//
// Requests run on the HTTP server's I/O threads (one per core) and, where they must block, on
// the blocking pool's workers. A burst of large request bodies leaves two kinds of memory
// behind once it has passed:
//   - pages the requests freed, which jemalloc keeps for reuse and by default gives back to the
//     system only while later allocations come by in the same arena, which an idle process does
//     not make. One background thread (the only thread this adds) gives back those unused for
//     2 s;
//   - objects parked in each thread's cache: up to 32 KiB objects by default, some megabytes per
//     thread after large requests. A 4 KiB limit keeps the small objects of every request on
//     the fast path and sends the larger, rarer ones to the shared arenas.
// After 20,000 mutated documents (scripts/bench memory) the resident size 5 s after the load is
// about 70 MB instead of about 160 MB, with no measurable change of a partner check's CPU time.
extern "C" {
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:2000,tcache_max:4096";
}
