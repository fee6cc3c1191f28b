// The five exported functions, failure lines and failure names.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#pragma GCC visibility push(default)
#include "glimsel_archive.h"
#pragma GCC visibility pop

#include "reader.h"
#include "writer.h"

namespace {

// Process-wide state: failure lines of concurrent calls must not mix.
struct Library {
	pthread_mutex_t stderr_lock;
};

Library lib = {PTHREAD_MUTEX_INITIALIZER};

// Writes the pieces as one line on standard error, in one write when it can.
void writeFailure(struct iovec *parts, int count)
{
	pthread_mutex_lock(&lib.stderr_lock);
	while (count > 0) {
		ssize_t n = writev(STDERR_FILENO, parts, count);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		auto left = size_t(n);
		while (count > 0 && left >= parts->iov_len) {
			left -= parts->iov_len;
			parts++;
			count--;
		}
		if (count > 0) {
			parts->iov_base = static_cast<char *>(parts->iov_base) + left;
			parts->iov_len -= left;
		}
	}
	pthread_mutex_unlock(&lib.stderr_lock);
}

struct iovec piece(const char *s)
{
	return {const_cast<char *>(s), std::strlen(s)};
}

void reportFailure(const char *prefix, const char *path, Error err)
{
	struct iovec parts[6];
	int n = 0;
	parts[n++] = piece(prefix);
	if (path) {
		parts[n++] = piece(path);
		parts[n++] = piece("': ");
	}
	parts[n++] = piece("error.");
	parts[n++] = piece(errorName(err));
	parts[n++] = piece("\n");
	writeFailure(parts, n);
}

} // namespace

const char *errorName(Error err)
{
	switch (err) {
	case Error::None: return "None";
	case Error::OutOfMemory: return "OutOfMemory";
	case Error::FileNotFound: return "FileNotFound";
	case Error::AccessDenied: return "AccessDenied";
	case Error::PermissionDenied: return "PermissionDenied";
	case Error::NotDir: return "NotDir";
	case Error::IsDir: return "IsDir";
	case Error::NameTooLong: return "NameTooLong";
	case Error::SymLinkLoop: return "SymLinkLoop";
	case Error::NoSpaceLeft: return "NoSpaceLeft";
	case Error::DiskQuota: return "DiskQuota";
	case Error::FileTooBig: return "FileTooBig";
	case Error::InputOutput: return "InputOutput";
	case Error::ReadOnlyFileSystem: return "ReadOnlyFileSystem";
	case Error::SystemResources: return "SystemResources";
	case Error::ProcessFdQuotaExceeded: return "ProcessFdQuotaExceeded";
	case Error::SystemFdQuotaExceeded: return "SystemFdQuotaExceeded";
	case Error::PathAlreadyExists: return "PathAlreadyExists";
	case Error::DeviceBusy: return "DeviceBusy";
	case Error::NoDevice: return "NoDevice";
	case Error::NotSameFileSystem: return "NotSameFileSystem";
	case Error::Unseekable: return "Unseekable";
	case Error::InvalidArchive: return "InvalidArchive";
	case Error::HeaderTooLarge: return "HeaderTooLarge";
	case Error::UnexpectedEndOfInput: return "UnexpectedEndOfInput";
	case Error::SyntaxError: return "SyntaxError";
	case Error::DuplicateField: return "DuplicateField";
	case Error::InvalidHeader: return "InvalidHeader";
	case Error::InvalidCharacter: return "InvalidCharacter";
	case Error::Overflow: return "Overflow";
	case Error::UnexpectedEOF: return "UnexpectedEOF";
	case Error::FileChangedDuringPack: return "FileChangedDuringPack";
	case Error::InvalidUtf8: return "InvalidUtf8";
	case Error::NullArgument: return "NullArgument";
	case Error::PathTooDeep: return "PathTooDeep";
	case Error::Unexpected: return "Unexpected";
	}
	return "Unexpected";
}

Error errorFromErrno(int errnum)
{
	switch (errnum) {
	case ENOENT: return Error::FileNotFound;
	case EACCES: return Error::AccessDenied;
	case EPERM: return Error::PermissionDenied;
	case ENOTDIR: return Error::NotDir;
	case EISDIR: return Error::IsDir;
	case ENAMETOOLONG: return Error::NameTooLong;
	case ELOOP: return Error::SymLinkLoop;
	case ENOSPC: return Error::NoSpaceLeft;
	case EDQUOT: return Error::DiskQuota;
	case EFBIG: return Error::FileTooBig;
	case EIO: return Error::InputOutput;
	case EROFS: return Error::ReadOnlyFileSystem;
	case ENOMEM: return Error::SystemResources;
	case EMFILE: return Error::ProcessFdQuotaExceeded;
	case ENFILE: return Error::SystemFdQuotaExceeded;
	case EEXIST: return Error::PathAlreadyExists;
	case EBUSY: return Error::DeviceBusy;
	case ENODEV: case ENXIO: return Error::NoDevice;
	case EXDEV: return Error::NotSameFileSystem;
	case ESPIPE: return Error::Unseekable;
	default: return Error::Unexpected;
	}
}

int32_t asar_pack(const char *source_path, const char *output_path, const char *const *unpack_patterns,
		  int32_t pattern_count)
{
	// The patterns are copied into one block for the length of the call.
	Patterns patterns{nullptr, 0};
	char **copies = nullptr;
	bool null_pattern = false;
	if (unpack_patterns && pattern_count > 0)
		for (int32_t i = 0; i < pattern_count; i++)
			null_pattern = null_pattern || !unpack_patterns[i];
	if (!source_path || !output_path || null_pattern) {
		reportFailure("asar_pack failed: ", nullptr, Error::NullArgument);
		return 0;
	}
	if (unpack_patterns && pattern_count > 0) {
		size_t total = 0;
		for (int32_t i = 0; i < pattern_count; i++)
			total += std::strlen(unpack_patterns[i]) + 1;
		copies = static_cast<char **>(memAlloc(size_t(pattern_count) * sizeof(char *) + total));
		if (!copies)
			return 0;
		char *text = reinterpret_cast<char *>(copies + pattern_count);
		for (int32_t i = 0; i < pattern_count; i++) {
			size_t len = std::strlen(unpack_patterns[i]) + 1;
			std::memcpy(text, unpack_patterns[i], len);
			copies[i] = text;
			text += len;
		}
		patterns = Patterns{copies, pattern_count};
	}
	Error err = pack(source_path, output_path, patterns);
	memFree(copies);
	if (err != Error::None) {
		reportFailure("asar_pack failed: ", nullptr, err);
		return 0;
	}
	return 1;
}

AsarArchive *asar_open(const char *path)
{
	AsarArchive *archive = nullptr;
	Error err = path ? archiveOpen(path, &archive) : Error::NullArgument;
	if (err != Error::None) {
		reportFailure("asar_open failed: ", nullptr, err);
		return nullptr;
	}
	return archive;
}

const uint8_t *asar_read_file(AsarArchive *archive, const char *path, uint64_t *size_out)
{
	const uint8_t *buf = nullptr;
	uint64_t size = 0;
	if (!path) {
		// No path to name in the line.
		reportFailure("asar_read_file failed: ", nullptr, Error::NullArgument);
		return nullptr;
	}
	Error err = archive && size_out ? archiveReadFile(archive, path, &buf, &size) : Error::NullArgument;
	if (err != Error::None) {
		reportFailure("asar_read_file failed for '", path, err);
		return nullptr;
	}
	*size_out = size;
	return buf;
}

void asar_free_buffer(const uint8_t *buffer, uint64_t size)
{
	if (size == 0)
		return;
	memFree(const_cast<uint8_t *>(buffer));
}

void asar_close(AsarArchive *archive)
{
	if (archive)
		archiveClose(archive);
}
