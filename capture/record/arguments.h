// The argument file of a segment: zero-ended byte strings, the program
// path first; the zero after the last string may be missing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

std::vector<std::string> split_arguments(const char *content, size_t length);
