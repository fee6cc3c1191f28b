/*
 * Checks json_escape against a table of inputs and exact outputs: quotes, backslashes and control
 * bytes below 0x20 are escaped, while slashes, 0x7f and UTF-8 pass unchanged.
 */
#include "common/json.h"

#include <gtest/gtest.h>

TEST(JsonEscape, Cases)
{
	// Held as std::string, not char pointers, so the NUL case keeps all 5 bytes instead of ending
	// after "nul".
	struct {
		std::string in, out;
	} cases[] = {
		{"", ""},
		{"plain /path/x.png", "plain /path/x.png"},
		{"say \"hi\"", "say \\\"hi\\\""},
		{"a\\b", "a\\\\b"},
		{"line\nnext\ttab", "line\\u000anext\\u0009tab"},
		{std::string("nul\0x", 5), "nul\\u0000x"},
		{"\x1f", "\\u001f"},
		{"\x7f", "\x7f"},
		{"Bild_\xc3\xa4\xe2\x82\xac.png", "Bild_\xc3\xa4\xe2\x82\xac.png"},
		{"/", "/"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(glimsel::json_escape(c.in), c.out) << c.in;
}
