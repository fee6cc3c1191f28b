// "record": the encoder process of a segment, fed through a pipe.
#pragma once

#include <sys/types.h>

// Starts the program `argv[0]` with `argv`, the read end of a new pipe as
// its standard input and /dev/null as its output. *input is the write end:
// non-blocking, close-on-exec, as wide as this user may make it. Null on
// success, else the message of the error line.
const char *start_encoder(char *const argv[], pid_t *pid, int *input);

// What waiting for the encoder does after its `polls`-th look (from 1), the
// looks 100 ms apart.
enum class encoder_step { wait, interrupt, kill };
encoder_step step_after(int polls);

// Waits for the encoder after its input was closed: SIGINT after a second
// of looks, SIGKILL after about 12 s. 128 when a signal ended it, else its
// exit status.
int await_encoder(pid_t pid);
