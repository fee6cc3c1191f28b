// Unpack patterns: which packed files go to the side directory.
#pragma once

#include <cstdint>

struct Patterns {
	const char *const *items;
	int32_t count;
};

bool shouldUnpack(const char *path, const Patterns &patterns);
bool matchGlob(const char *pattern, const char *path);
