// How the memory settings act on this program's allocator (glibc malloc).
//
// There is no garbage collector; what the settings can steer is how much
// freed memory the allocator keeps instead of giving it back:
//
// - Always: at most two malloc arenas, so that many request threads do not
//   each grow a heap of their own.
// - mem_limit_mb above 0: a soft limit. Blocks of 128 KiB and more (the
//   streaming buffers) are mapped separately and returned to the system as
//   soon as they are freed, the allocator trims free memory above 1 MiB off
//   the top of its heap, and CheckMemory() (called periodically) returns all
//   free heap pages to the system and logs a warning when the resident size
//   is above the limit. The process is never stopped for using more.
// - gc_percent: accepted for compatibility; there is nothing to tune, so it
//   has no effect.
#pragma once

#include <cstdint>

#include "config/config.h"

namespace fh::cli {

// Applies the settings above; call once at the start of serving.
void ApplyMemorySettings(const config::Config& cfg);

// The resident set size of this process in bytes, or 0 when unknown.
int64_t ResidentBytes();

// When the soft limit is set and the resident size is above it, gives free
// heap memory back to the system and logs a warning; returns whether the
// limit was exceeded.
bool CheckMemory(const config::Config& cfg);

}  // namespace fh::cli
