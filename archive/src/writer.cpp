// Packing a directory: walk, header text, archive file, side directory.
#include "writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Each step runs only if those before it succeeded, and the cleanup at the end runs either way;
// buffers that were never filled hold null, which free accepts.
Error pack(const char *source_path, const char *output_path, const Patterns &patterns)
{
	int src = open(source_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (src < 0)
		return errorFromErrno(errno);
	WalkContext ctx{};
	ctx.unpack_patterns = &patterns;
	ctx.source_dir = src;
	Buf prefix{}, header{};
	Error err = Error::None;
	// walkDirectory closes the descriptor it is given, so it gets its own. src must stay open for
	// writeArchive, which opens the files relative to it.
	int walk = openat(src, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (walk < 0)
		err = errorFromErrno(errno);
	if (err == Error::None)
		err = walkDirectory(ctx, walk, prefix);
	if (err == Error::None)
		err = buildHeader(ctx, header);
	if (err == Error::None)
		err = writeArchive(ctx, output_path, header);
	bufFree(prefix);
	bufFree(header);
	bufFree(ctx.paths);
	vecFree(ctx.entries);
	close(src);
	return err;
}
