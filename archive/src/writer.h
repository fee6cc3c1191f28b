// The packer: walks a directory, writes the archive, copies unpacked files.
// Its parts (glob, walk, header_writer, output) have a header each, included
// here with the format it writes.
#pragma once

#include "asar.h"
#include "error.h"
#include "glob.h"
#include "header_writer.h"
#include "output.h"
#include "walk.h"

Error pack(const char *source_path, const char *output_path, const Patterns &patterns);
