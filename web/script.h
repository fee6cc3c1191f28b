// "eval": the host's script in the page's main world, answered within a bound.
#pragma once

#include "bounds.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>


// The body of the asynchronous function that runs an "eval" script. Only a
// real promise is awaited, and the result goes out in a box without a
// prototype, so a page's own `then` hooks cannot hold the reply.
std::string eval_body(std::string_view script);

void eval_script(int64_t id, const std::string &script);
