// Unpack patterns: plain patterns and the "**" glob.
#include "glob.h"

#include "mem.h"

#include <cstring>

namespace {

// Matching of patterns that contain "**": "**/" at the start or after "/"
// stands for any number of whole directories, any other "**" for any run of
// bytes including "/", "*" for any run of bytes within one component.
enum GlobOp : uint8_t { OpByte, OpStar, OpAny, OpDirs, OpDirsMid };

struct GlobState {
	GlobOp op;
	char c;
};

size_t compileGlob(const char *pattern, GlobState *states)
{
	size_t n = 0;
	for (size_t i = 0; pattern[i];) {
		if (pattern[i] == '*' && pattern[i + 1] == '*') {
			bool dirs = (i == 0 || pattern[i - 1] == '/') && pattern[i + 2] == '/';
			if (dirs) {
				states[n++] = {OpDirs, 0};
				states[n++] = {OpDirsMid, 0};
				i += 3;
			} else {
				states[n++] = {OpAny, 0};
				i += 2;
			}
		} else if (pattern[i] == '*') {
			states[n++] = {OpStar, 0};
			i++;
		} else {
			states[n++] = {OpByte, pattern[i]};
			i++;
		}
	}
	return n;
}

// Follows the moves that consume nothing; they all lead forward.
void closeOver(const GlobState *states, size_t n, bool *active)
{
	for (size_t k = 0; k < n; k++) {
		if (!active[k])
			continue;
		if (states[k].op == OpStar || states[k].op == OpAny)
			active[k + 1] = true;
		else if (states[k].op == OpDirs)
			active[k + 2] = true;
	}
}

bool runGlob(const GlobState *states, size_t n, const char *path, bool *cur, bool *next)
{
	std::memset(cur, 0, n + 1);
	cur[0] = true;
	closeOver(states, n, cur);
	for (const char *p = path; *p; p++) {
		std::memset(next, 0, n + 1);
		bool any = false;
		for (size_t k = 0; k < n; k++) {
			if (!cur[k])
				continue;
			any = true;
			switch (states[k].op) {
			case OpByte:
				if (*p == states[k].c)
					next[k + 1] = true;
				break;
			case OpStar:
				if (*p != '/')
					next[k] = true;
				break;
			case OpAny:
				next[k] = true;
				break;
			case OpDirs:
			case OpDirsMid: {
				size_t start = states[k].op == OpDirs ? k : k - 1;
				next[*p == '/' ? start : start + 1] = true;
				break;
			}
			}
		}
		if (!any)
			return false;
		closeOver(states, n, next);
		bool *t = cur;
		cur = next;
		next = t;
	}
	return cur[n];
}

bool matchDoubleStar(const char *pattern, const char *path)
{
	size_t len = std::strlen(pattern);
	GlobState small_states[256];
	bool small_sets[2 * 257];
	GlobState *states = small_states;
	bool *sets = small_sets;
	if (len > 256) {
		states = static_cast<GlobState *>(memAlloc(len * sizeof(GlobState)));
		sets = static_cast<bool *>(memAlloc(2 * (len + 1)));
		if (!states || !sets) {
			memFree(states);
			memFree(sets);
			return false;
		}
	}
	size_t n = compileGlob(pattern, states);
	bool hit = runGlob(states, n, path, sets, sets + n + 1);
	if (states != small_states) {
		memFree(states);
		memFree(sets);
	}
	return hit;
}

} // namespace

bool matchGlob(const char *pattern, const char *path)
{
	if (std::strstr(pattern, "**"))
		return matchDoubleStar(pattern, path);
	if (std::strchr(pattern, '*')) {
		if (pattern[0] != '*' || pattern[1] != '.')
			return false;
		size_t plen = std::strlen(pattern) - 1, len = std::strlen(path);
		return len >= plen && std::memcmp(path + len - plen, pattern + 1, plen) == 0;
	}
	return std::strcmp(pattern, path) == 0;
}

bool shouldUnpack(const char *path, const Patterns &patterns)
{
	for (int32_t i = 0; i < patterns.count; i++)
		if (matchGlob(patterns.items[i], path))
			return true;
	return false;
}
