// Large blocks for glimsel-matte (blocks.cpp): linking blocks.cpp replaces
// malloc and friends for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>

// Requests of at least this many bytes are served from the reserved space.
constexpr size_t blocks_threshold = size_t{1} << 20;

// Reserves the address space; until then every request goes to glibc.
// False when the space cannot be had (glibc then serves everything).
bool blocks_start();

struct blocks_stats {
	size_t in_use;   // bytes in use
	size_t resident; // bytes in use or kept for reuse
	size_t most;     // most bytes ever in use at once
	size_t reused;   // bytes served from kept memory
	size_t fresh;    // bytes served from memory the system must fault in
	size_t released; // kept bytes given back to the system
	size_t moved;    // kept bytes moved into a block elsewhere
};

blocks_stats blocks_report();
