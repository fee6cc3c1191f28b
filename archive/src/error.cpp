// Failure names and the errno values they stand for.
#include "error.h"

#include <cerrno>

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
