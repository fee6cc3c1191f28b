// "send": one line of text to a local stream socket.
#pragma once

#include <cstddef>

// Writes all of `data`, repeating interrupted and partial writes.
bool write_all(int fd, const char *data, size_t size);
int run_send(int argc, char **argv);
