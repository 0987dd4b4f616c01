// Leak-check settings for the media tests, read by the sanitizers at start.

// Full stacks for allocations, so that the suppression below matches by
// where memory was allocated: GLib's allocators have no frame pointers.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// GLib allocates at load time, from its library constructor, memory that it
// never frees and then loses track of; nothing of ours is in those stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
