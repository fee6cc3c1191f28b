// Preloaded into bare_run (LD_PRELOAD) to give the bare Run the large blocks
// of glimsel-matte (models/blocks.cpp), set up before main as glimsel-matte
// sets them up first thing.
#include "blocks.h"

__attribute__((constructor)) static void start_blocks()
{
	blocks_start();
}
