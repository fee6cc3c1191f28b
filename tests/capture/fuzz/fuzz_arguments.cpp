// Fuzzes the segment argument file: the strings it splits into must give the
// file's bytes back (each followed by a zero byte, the last one's zero
// added when the file lacked it) and hold no zero byte themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/record/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *content = reinterpret_cast<const char *>(data);
	std::vector<std::string> strings = split_arguments(content, size);
	std::string joined;
	for (const std::string &s : strings) {
		if (s.find('\0') != std::string::npos) {
			fprintf(stderr, "fuzz_arguments: a string holds a zero byte\n");
			abort();
		}
		joined += s;
		joined += '\0';
	}
	std::string file(content, size);
	bool same = size == 0 ? strings.empty() : joined == file || joined == file + '\0';
	if (!same) {
		fprintf(stderr, "fuzz_arguments: the strings do not give the file back\n");
		abort();
	}
	return 0;
}
