// "eval": the host's script in the page's main world, answered within a bound.
#pragma once

#include "bounds.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>


// The body of the asynchronous function that runs an "eval" script. Only a
// real promise is awaited, and the result goes out in a box without a
// prototype, so a page's own `then` hooks cannot hold the reply. The value
// is made JSON in the page, and the box carries only that text, or `large`
// when the text would be longer than result_limit: a large value never
// leaves the page.
std::string eval_body(std::string_view script);

// The error of an "eval" whose document went away before its promise settled.
constexpr const char *page_left = "The page navigated before the script finished.";

// Whether `text` is one JSON value written as JSON.stringify writes it: no
// white space, no control characters, escapes whole. (The page may have
// replaced JSON.stringify, and the text goes onto the protocol stream.)
bool json_compact(std::string_view text);

void eval_script(int64_t id, const std::string &script);
