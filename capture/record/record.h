// "record": the command's flow. The portal session, then the stream, then a
// main loop that serves the standard-input commands until the stream closes,
// "quit" or the end of input; then the tear-down.
#pragma once

int run_record(int argc, char **argv);
