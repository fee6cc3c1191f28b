// "send": one line of text to a local stream socket.
#pragma once

int run_send(int argc, char **argv);
