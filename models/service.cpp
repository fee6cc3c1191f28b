// Serving requests in glimsel-text and glimsel-matte: running a model, request
// lines, replies and the files that requests name.
#include "runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool run_on(const model &m, void *data, size_t bytes, const int64_t shape[4], OrtValue **output)
{
	OrtValue *input = nullptr;
	if (failed(rt.ort->CreateTensorWithDataAsOrtValue(rt.memory, data, bytes, shape, 4,
							  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)))
		return false;
	const char *input_name = m.input_name;
	const char *output_name = m.output_name;
	OrtStatus *status = rt.ort->Run(m.session, nullptr, &input_name, &input, 1, &output_name, 1, output);
	rt.ort->ReleaseValue(input);
	return !failed(status);
}

long read_line()
{
	size_t n = 0;
	for (;;) {
		if (n == sizeof rt.line - 1)
			break;
		int c = getchar_unlocked();
		if (c == EOF) {
			if (n == 0)
				return -1;
			break;
		}
		if (c == '\n')
			break;
		rt.line[n++] = static_cast<char>(c);
	}
	rt.line[n] = '\0';
	if (char *cr = static_cast<char *>(memchr(rt.line, '\r', n))) {
		*cr = '\0';
		n = static_cast<size_t>(cr - rt.line);
	}
	return static_cast<long>(n);
}

void serve_lines(void (*serve)(char *line, size_t length))
{
	for (long n; (n = read_line()) >= 0;)
		if (n > 0)
			serve(rt.line, static_cast<size_t>(n));
}

void reply(const char *text)
{
	fputs(text, stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

void reply_error(const char *message)
{
	printf("error %s\n", message);
	fflush(stdout);
}

// A field that holds a NUL byte names no file. The open never waits for a
// FIFO's other end, and only a regular file (or a folder, whose read fails at
// once) is kept: a FIFO, socket or device could block the runner or never end.
// A file to write is emptied only once it is known to be regular.
int open_field(const char *path, size_t length, int flags)
{
	if (memchr(path, '\0', length))
		return -1;
	int fd = open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, 0666);
	if (fd < 0)
		return -1;
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
	if (ok && (flags & O_TRUNC))
		ok = ftruncate(fd, 0) == 0;
	if (!ok) {
		close(fd);
		return -1;
	}
	return fd;
}

size_t read_all(int fd, void *data, size_t size)
{
	size_t done = 0;
	while (done < size) {
		ssize_t n = read(fd, static_cast<char *>(data) + done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}
