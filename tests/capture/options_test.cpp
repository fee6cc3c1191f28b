/*
 * Runs a table of command lines through glimsel::arg, rebuilding for each row the argc and argv
 * that main would get, and checks the value found or the fallback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/options.h"

namespace {

struct Case {
	std::vector<std::string> args; // after the program name
	const char *name;
	const char *expected;           // null: the fallback
};

const Case cases[] = {
	{{"record", "--fps", "60"}, "--fps", "60"},
	{{"record", "--fps"}, "--fps", nullptr},                   // last argument never matches
	{{"record"}, "--fps", nullptr},
	{{"record", "--cursor", "--fps", "0"}, "--cursor", "--fps"}, // values scanned as names
	{{"record", "--cursor", "--fps", "0"}, "--fps", "0"},
	{{"record", "--fps", "1", "--fps", "2"}, "--fps", "1"},    // first match wins
	{{"record", "--token", ""}, "--token", ""},
	{{"--fps", "5"}, "--fps", nullptr},                        // the command word is never a name
	{{"record", "--fps=5", "x"}, "--fps", nullptr},
	{{"record", "stray", "--fps", "7", "--other"}, "--fps", "7"},
	{{"record", "--FPS", "7"}, "--fps", nullptr},
};

} // namespace

TEST(Options, ArgLookup)
{
	for (size_t i = 0; i < std::size(cases); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE("case " + std::to_string(i));
		std::vector<std::string> storage = {"glimsel-capture"};
		storage.insert(storage.end(), c.args.begin(), c.args.end());
		std::vector<char *> argv;
		// These pointers reach into storage, which must not grow or change from here on.
		for (auto &s : storage)
			argv.push_back(s.data());
		// Not counted in argc: {"record", "--fps"} gives argc 3, the name at index 2 and this null
		// at index 3.
		argv.push_back(nullptr);
		int argc = static_cast<int>(storage.size());
		const char fallback[] = "fallback";
		const char *value = glimsel::arg(argc, argv.data(), c.name, fallback);
		// Text is compared when a value is expected; otherwise the pointer itself must be the
		// fallback's, so an equal string elsewhere would fail.
		if (c.expected)
			EXPECT_STREQ(value, c.expected);
		else
			EXPECT_EQ(value, fallback);
		// A null fallback must come back as null.
		EXPECT_EQ(glimsel::arg(argc, argv.data(), "--absent", nullptr), nullptr);
	}
}
