// Output files of the packer: the archive through a temporary file, the side
// directory.
#pragma once

#include "error.h"
#include "mem.h"
#include "walk.h"

Error writeArchive(const WalkContext &ctx, const char *output_path, const Buf &header);
