// Named failures of the archive library: they travel up as values.
#pragma once

#include <cstdint>

enum class Error : uint8_t {
	None,
	OutOfMemory,
	FileNotFound,
	AccessDenied,
	PermissionDenied,
	NotDir,
	IsDir,
	NameTooLong,
	SymLinkLoop,
	NoSpaceLeft,
	DiskQuota,
	FileTooBig,
	InputOutput,
	ReadOnlyFileSystem,
	SystemResources,
	ProcessFdQuotaExceeded,
	SystemFdQuotaExceeded,
	PathAlreadyExists,
	DeviceBusy,
	NoDevice,
	NotSameFileSystem,
	Unseekable,
	InvalidArchive,
	HeaderTooLarge,
	UnexpectedEndOfInput,
	SyntaxError,
	DuplicateField,
	InvalidHeader,
	InvalidCharacter,
	Overflow,
	UnexpectedEOF,
	FileChangedDuringPack,
	InvalidUtf8,
	NullArgument,
	PathTooDeep,
	Unexpected,
};

// The name written after "error." in a failure line.
const char *errorName(Error err);

// Maps an errno value of a failed file-system call to its name.
Error errorFromErrno(int errnum);
