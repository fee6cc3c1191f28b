// JSON string escaping shared by every executable.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace glimsel {

// '"' and '\' get a backslash, bytes below 0x20 become \u00xx (lower-case hex),
// every other byte, UTF-8 included, is copied unchanged.
inline void json_escape_to(std::string &out, std::string_view text)
{
	static const char hex[] = "0123456789abcdef";
	for (char c : text) {
		auto b = static_cast<unsigned char>(c);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (b < 0x20) {
			out += "\\u00";
			out += hex[b >> 4];
			out += hex[b & 0xf];
		} else {
			out += c;
		}
	}
}

inline std::string json_escape(std::string_view text)
{
	std::string out;
	out.reserve(text.size() + 8);
	json_escape_to(out, text);
	return out;
}

} // namespace glimsel
