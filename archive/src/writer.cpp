// Packing a directory: walk, header text, archive file, side directory.
#include "writer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- unpack patterns

namespace {

// Matching of patterns that contain "**": "**/" at the start or after "/"
// stands for any number of whole directories, any other "**" for any run of
// bytes including "/", "*" for any run of bytes within one component.
enum GlobOp : uint8_t { OpByte, OpStar, OpAny, OpDirs, OpDirsMid };

struct GlobState {
	GlobOp op;
	char c;
};

size_t compileGlob(const char *pattern, GlobState *states)
{
	size_t n = 0;
	for (size_t i = 0; pattern[i];) {
		if (pattern[i] == '*' && pattern[i + 1] == '*') {
			bool dirs = (i == 0 || pattern[i - 1] == '/') && pattern[i + 2] == '/';
			if (dirs) {
				states[n++] = {OpDirs, 0};
				states[n++] = {OpDirsMid, 0};
				i += 3;
			} else {
				states[n++] = {OpAny, 0};
				i += 2;
			}
		} else if (pattern[i] == '*') {
			states[n++] = {OpStar, 0};
			i++;
		} else {
			states[n++] = {OpByte, pattern[i]};
			i++;
		}
	}
	return n;
}

// Follows the moves that consume nothing; they all lead forward.
void closeOver(const GlobState *states, size_t n, bool *active)
{
	for (size_t k = 0; k < n; k++) {
		if (!active[k])
			continue;
		if (states[k].op == OpStar || states[k].op == OpAny)
			active[k + 1] = true;
		else if (states[k].op == OpDirs)
			active[k + 2] = true;
	}
}

bool runGlob(const GlobState *states, size_t n, const char *path, bool *cur, bool *next)
{
	std::memset(cur, 0, n + 1);
	cur[0] = true;
	closeOver(states, n, cur);
	for (const char *p = path; *p; p++) {
		std::memset(next, 0, n + 1);
		bool any = false;
		for (size_t k = 0; k < n; k++) {
			if (!cur[k])
				continue;
			any = true;
			switch (states[k].op) {
			case OpByte:
				if (*p == states[k].c)
					next[k + 1] = true;
				break;
			case OpStar:
				if (*p != '/')
					next[k] = true;
				break;
			case OpAny:
				next[k] = true;
				break;
			case OpDirs:
			case OpDirsMid: {
				size_t start = states[k].op == OpDirs ? k : k - 1;
				next[*p == '/' ? start : start + 1] = true;
				break;
			}
			}
		}
		if (!any)
			return false;
		closeOver(states, n, next);
		bool *t = cur;
		cur = next;
		next = t;
	}
	return cur[n];
}

bool matchDoubleStar(const char *pattern, const char *path)
{
	size_t len = std::strlen(pattern);
	GlobState small_states[256];
	bool small_sets[2 * 257];
	GlobState *states = small_states;
	bool *sets = small_sets;
	if (len > 256) {
		states = static_cast<GlobState *>(memAlloc(len * sizeof(GlobState)));
		sets = static_cast<bool *>(memAlloc(2 * (len + 1)));
		if (!states || !sets) {
			memFree(states);
			memFree(sets);
			return false;
		}
	}
	size_t n = compileGlob(pattern, states);
	bool hit = runGlob(states, n, path, sets, sets + n + 1);
	if (states != small_states) {
		memFree(states);
		memFree(sets);
	}
	return hit;
}

} // namespace

bool matchGlob(const char *pattern, const char *path)
{
	if (std::strstr(pattern, "**"))
		return matchDoubleStar(pattern, path);
	if (std::strchr(pattern, '*')) {
		if (pattern[0] != '*' || pattern[1] != '.')
			return false;
		size_t plen = std::strlen(pattern) - 1, len = std::strlen(path);
		return len >= plen && std::memcmp(path + len - plen, pattern + 1, plen) == 0;
	}
	return std::strcmp(pattern, path) == 0;
}

bool shouldUnpack(const char *path, const Patterns &patterns)
{
	for (int32_t i = 0; i < patterns.count; i++)
		if (matchGlob(patterns.items[i], path))
			return true;
	return false;
}

// ---- header tree

Error initTree(Tree &tree)
{
	tree = Tree{};
	TreeNode root{kNoNode, 0, 0, 0, kNoNode, kNoNode, kNoNode, false, 0, 0};
	return vecPush(tree.nodes, root) ? Error::None : Error::OutOfMemory;
}

void deinitTree(Tree &tree)
{
	indexFree(tree.files);
	vecFree(tree.nodes);
	bufFree(tree.names);
}

namespace {

Error addNode(Tree &tree, uint32_t parent, const char *name, size_t len, uint32_t hash, uint32_t *out)
{
	if (tree.names.len + len > UINT32_MAX || tree.nodes.len >= kNoNode)
		return Error::OutOfMemory;
	TreeNode node{parent, uint32_t(tree.names.len), uint32_t(len), hash, kNoNode, kNoNode, kNoNode, false, 0, 0};
	if (!bufAppend(tree.names, name, len) || !vecPush(tree.nodes, node))
		return Error::OutOfMemory;
	auto id = uint32_t(tree.nodes.len - 1);
	if (!indexInsert(tree.files, tree.nodes.data, id))
		return Error::OutOfMemory;
	TreeNode &p = tree.nodes[parent];
	if (p.last_child == kNoNode)
		p.first_child = id;
	else
		tree.nodes[p.last_child].next = id;
	p.last_child = id;
	*out = id;
	return Error::None;
}

} // namespace

Error addToTree(Tree &tree, const char *path, size_t len, uint64_t size, uint64_t offset)
{
	uint32_t cur = 0;
	size_t pos = 0;
	for (;;) {
		auto *slash = static_cast<const char *>(std::memchr(path + pos, '/', len - pos));
		size_t seg_len = (slash ? size_t(slash - path) : len) - pos;
		const char *seg = path + pos;
		uint32_t hash = hashName(cur, seg, seg_len);
		uint32_t id = indexFind(tree.files, tree.nodes.data, tree.names.data, cur, seg, seg_len, hash);
		if (!slash) {
			// The walk never lists one name twice in a directory.
			if (id != kNoNode)
				return Error::Unexpected;
			Error err = addNode(tree, cur, seg, seg_len, hash, &id);
			if (err != Error::None)
				return err;
			TreeNode &n = tree.nodes[id];
			n.is_file = true;
			n.size = size;
			n.offset = offset;
			return Error::None;
		}
		if (id == kNoNode) {
			Error err = addNode(tree, cur, seg, seg_len, hash, &id);
			if (err != Error::None)
				return err;
		} else if (tree.nodes[id].is_file) {
			return Error::Unexpected;
		}
		cur = id;
		pos += seg_len + 1;
	}
}

namespace {

bool putDecimal(Buf &out, uint64_t v)
{
	char tmp[20];
	size_t n = 0;
	do {
		tmp[n++] = char('0' + v % 10);
		v /= 10;
	} while (v);
	if (!bufReserve(out, n))
		return false;
	while (n)
		out.data[out.len++] = tmp[--n];
	return true;
}

// A JSON string: '"' and '\' get a backslash, bytes below 0x20 become
// \u00xx, everything else is copied.
bool putJsonString(Buf &out, const char *s, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	if (!bufPut(out, '"'))
		return false;
	for (size_t i = 0; i < len; i++) {
		auto b = static_cast<unsigned char>(s[i]);
		bool ok;
		if (b == '"' || b == '\\') {
			char esc[2] = {'\\', char(b)};
			ok = bufAppend(out, esc, 2);
		} else if (b < 0x20) {
			char esc[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
			ok = bufAppend(out, esc, 6);
		} else {
			ok = bufPut(out, char(b));
		}
		if (!ok)
			return false;
	}
	return bufPut(out, '"');
}

} // namespace

Error toJson(const Tree &tree, uint32_t node, Buf &out, bool is_root)
{
	const TreeNode &n = tree.nodes[node];
	bool ok = true;
	if (n.is_file) {
		ok = bufPuts(out, "{\"size\":") && putDecimal(out, n.size) && bufPuts(out, ",\"offset\":\"") &&
		     putDecimal(out, n.offset) && bufPuts(out, "\"}");
		return ok ? Error::None : Error::OutOfMemory;
	}
	if (!is_root)
		ok = bufPut(out, '{');
	ok = ok && bufPuts(out, "\"files\":{");
	for (uint32_t c = n.first_child; ok && c != kNoNode; c = tree.nodes[c].next) {
		const TreeNode &child = tree.nodes[c];
		if (c != n.first_child)
			ok = bufPut(out, ',');
		ok = ok && putJsonString(out, tree.names.data + child.name_off, child.name_len) && bufPut(out, ':');
		if (ok && toJson(tree, c, out, false) != Error::None)
			ok = false;
	}
	ok = ok && bufPut(out, '}');
	if (!is_root)
		ok = ok && bufPut(out, '}');
	return ok ? Error::None : Error::OutOfMemory;
}

namespace {

bool validUtf8(const char *s, size_t len)
{
	auto *p = reinterpret_cast<const unsigned char *>(s);
	for (size_t i = 0; i < len;) {
		unsigned char c = p[i++];
		if (c < 0x80)
			continue;
		unsigned char lo, hi;
		int more = utf8Continuations(c, &lo, &hi);
		if (more == 0)
			return false;
		for (int k = 0; k < more; k++, i++) {
			if (i >= len || p[i] < lo || p[i] > hi)
				return false;
			lo = 0x80;
			hi = 0xbf;
		}
	}
	return true;
}

} // namespace

Error buildHeader(const WalkContext &ctx, Buf &out)
{
	Tree tree;
	Error err = initTree(tree);
	uint64_t offset = 0;
	for (size_t i = 0; err == Error::None && i < ctx.entries.len; i++) {
		const FileToWrite &f = ctx.entries[i];
		if (f.should_unpack)
			continue;
		const char *path = ctx.paths.data + f.relative_path;
		// Names go into the header as UTF-8 text; others cannot be packed.
		if (!validUtf8(path, f.path_len))
			err = Error::InvalidUtf8;
		else
			err = addToTree(tree, path, f.path_len, f.size, offset);
		offset += f.size;
	}
	if (err == Error::None)
		err = bufPut(out, '{') ? toJson(tree, 0, out, true) : Error::OutOfMemory;
	if (err == Error::None && !bufPut(out, '}'))
		err = Error::OutOfMemory;
	deinitTree(tree);
	return err;
}

// ---- walk

Error walkDirectory(WalkContext &ctx, int dir, Buf &prefix)
{
	DIR *d = fdopendir(dir);
	if (!d) {
		Error err = errorFromErrno(errno);
		close(dir);
		return err;
	}
	Error err = Error::None;
	size_t keep = prefix.len;
	for (;;) {
		errno = 0;
		struct dirent *de = readdir(d);
		if (!de) {
			if (errno)
				err = errorFromErrno(errno);
			break;
		}
		const char *name = de->d_name;
		if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
			continue;
		if (de->d_type != DT_DIR && de->d_type != DT_REG)
			continue;
		prefix.len = keep;
		if ((keep && !bufPut(prefix, '/')) || !bufPuts(prefix, name) || !bufPut(prefix, 0)) {
			err = Error::OutOfMemory;
			break;
		}
		prefix.len--; // the NUL stays behind the text for the calls below
		if (de->d_type == DT_DIR) {
			int sub = openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			err = sub < 0 ? errorFromErrno(errno) : walkDirectory(ctx, sub, prefix);
			if (err != Error::None)
				break;
			continue;
		}
		struct stat st;
		if (fstatat(::dirfd(d), name, &st, 0) != 0) {
			err = errorFromErrno(errno);
			break;
		}
		FileToWrite f{ctx.paths.len, uint32_t(prefix.len), false, uint64_t(st.st_size)};
		if (prefix.len > UINT32_MAX || !bufAppend(ctx.paths, prefix.data, prefix.len + 1)) {
			err = Error::OutOfMemory;
			break;
		}
		f.should_unpack = shouldUnpack(ctx.paths.data + f.relative_path, *ctx.unpack_patterns);
		if (!vecPush(ctx.entries, f)) {
			err = Error::OutOfMemory;
			break;
		}
	}
	prefix.len = keep;
	closedir(d);
	return err;
}

// ---- writing

namespace {

constexpr size_t kOutputBuffer = 8192;
// Files at least this large move by copy_file_range after a flush.
constexpr uint64_t kDirectCopy = 32768;

struct Output {
	int fd;
	size_t used;
	char buf[kOutputBuffer];
};

Error writeAll(int fd, const char *p, size_t len)
{
	while (len) {
		ssize_t n = write(fd, p, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errorFromErrno(errno);
		}
		p += n;
		len -= size_t(n);
	}
	return Error::None;
}

Error flush(Output &out)
{
	Error err = writeAll(out.fd, out.buf, out.used);
	out.used = 0;
	return err;
}

Error put(Output &out, const void *data, size_t len)
{
	auto *p = static_cast<const char *>(data);
	while (len) {
		if (out.used == kOutputBuffer) {
			Error err = flush(out);
			if (err != Error::None)
				return err;
		}
		size_t n = len < kOutputBuffer - out.used ? len : kOutputBuffer - out.used;
		std::memcpy(out.buf + out.used, p, n);
		out.used += n;
		p += n;
		len -= n;
	}
	return Error::None;
}

// Reads `len` bytes at `offset` of `fd` through the output buffer.
Error copyBuffered(Output &out, int fd, uint64_t offset, uint64_t len)
{
	while (len) {
		if (out.used == kOutputBuffer) {
			Error err = flush(out);
			if (err != Error::None)
				return err;
		}
		size_t room = kOutputBuffer - out.used;
		size_t want = len < room ? size_t(len) : room;
		ssize_t n = pread(fd, out.buf + out.used, want, off_t(offset));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errorFromErrno(errno);
		}
		if (n == 0)
			return Error::FileChangedDuringPack;
		out.used += size_t(n);
		offset += uint64_t(n);
		len -= uint64_t(n);
	}
	return Error::None;
}

bool noKernelCopy(int errnum)
{
	return errnum == EXDEV || errnum == EINVAL || errnum == ENOSYS || errnum == EOPNOTSUPP || errnum == EBADF;
}

// Copies exactly `size` bytes of `fd` into the archive. A file that has
// shrunk or grown since the walk ends the job: its header entry is written.
Error copyExact(Output &out, int fd, uint64_t size)
{
	uint64_t done = 0;
	Error err = Error::None;
	if (size >= kDirectCopy) {
		err = flush(out);
		while (err == Error::None && done < size) {
			auto in_off = off_t(done);
			uint64_t want = size - done < 0x40000000 ? size - done : 0x40000000;
			ssize_t n = copy_file_range(fd, &in_off, out.fd, nullptr, size_t(want), 0);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && noKernelCopy(errno))
				break;
			if (n < 0)
				err = errorFromErrno(errno);
			else if (n == 0)
				err = Error::FileChangedDuringPack;
			else
				done += uint64_t(n);
		}
	}
	if (err == Error::None)
		err = copyBuffered(out, fd, done, size - done);
	if (err != Error::None)
		return err;
	char probe;
	ssize_t n;
	do
		n = pread(fd, &probe, 1, off_t(size));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return errorFromErrno(errno);
	return n > 0 ? Error::FileChangedDuringPack : Error::None;
}

// Copies the whole of `in` to `out_fd`.
Error copyWhole(int in, int out_fd)
{
	for (;;) {
		ssize_t n = copy_file_range(in, nullptr, out_fd, nullptr, 0x40000000, 0);
		if (n == 0)
			return Error::None;
		if (n > 0)
			continue;
		if (errno == EINTR)
			continue;
		if (noKernelCopy(errno))
			break;
		return errorFromErrno(errno);
	}
	char buf[8192];
	for (;;) {
		ssize_t n = read(in, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errorFromErrno(errno);
		if (n == 0)
			return Error::None;
		Error err = writeAll(out_fd, buf, size_t(n));
		if (err != Error::None)
			return err;
	}
}

// Creates a new file named like `base` with a random suffix in `dir`.
Error createTemp(int dir, const char *base, mode_t mode, char *name, size_t name_size, int *fd)
{
	static std::atomic<uint32_t> counter{0};
	for (int attempt = 0; attempt < 100; attempt++) {
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		uint32_t r = hashName(uint32_t(getpid()) ^ counter.fetch_add(1), reinterpret_cast<const char *>(&ts),
				      sizeof ts);
		snprintf(name, name_size, ".%.200s.%08x", base, r);
		*fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (*fd >= 0)
			return Error::None;
		if (errno != EEXIST)
			return errorFromErrno(errno);
	}
	return Error::PathAlreadyExists;
}

constexpr size_t kTempName = 220;

// Creates `path` below `base` and all missing directories above it.
Error makePath(int base, const char *path)
{
	if (mkdirat(base, path, 0777) == 0)
		return Error::None;
	if (errno == ENOENT) {
		Buf p{};
		if (!bufAppend(p, path, std::strlen(path) + 1))
			return Error::OutOfMemory;
		for (size_t i = 1; i + 1 < p.len; i++) {
			if (p.data[i] != '/' || p.data[i - 1] == '/')
				continue;
			p.data[i] = 0;
			int rc = mkdirat(base, p.data, 0777);
			int errnum = errno;
			p.data[i] = '/';
			if (rc != 0 && errnum != EEXIST) {
				bufFree(p);
				return errorFromErrno(errnum);
			}
		}
		bufFree(p);
		if (mkdirat(base, path, 0777) == 0)
			return Error::None;
	}
	if (errno != EEXIST)
		return errorFromErrno(errno);
	struct stat st;
	if (fstatat(base, path, &st, 0) != 0)
		return errorFromErrno(errno);
	return S_ISDIR(st.st_mode) ? Error::None : Error::NotDir;
}

// Copies one file into the side directory: a temporary file with the
// source's permission bits, renamed over the destination.
Error unpackFile(int source_dir, int side, const char *path)
{
	const char *slash = std::strrchr(path, '/');
	const char *base = slash ? slash + 1 : path;
	int dest = side;
	Error err = Error::None;
	if (slash) {
		Buf dir{};
		if (!bufAppend(dir, path, size_t(slash - path)) || !bufPut(dir, 0))
			err = Error::OutOfMemory;
		if (err == Error::None)
			err = makePath(side, dir.data);
		if (err == Error::None) {
			dest = openat(side, dir.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
			if (dest < 0)
				err = errorFromErrno(errno);
		}
		bufFree(dir);
		if (err != Error::None)
			return err;
	}
	int in = openat(source_dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (in < 0 || fstat(in, &st) != 0)
		err = errorFromErrno(errno);
	char tmp[kTempName];
	int out = -1;
	if (err == Error::None)
		err = createTemp(dest, base, st.st_mode & 07777, tmp, sizeof tmp, &out);
	if (err == Error::None && fchmod(out, st.st_mode & 07777) != 0)
		err = errorFromErrno(errno);
	if (err == Error::None)
		err = copyWhole(in, out);
	if (out >= 0 && close(out) != 0 && err == Error::None)
		err = errorFromErrno(errno);
	if (err == Error::None && renameat(dest, tmp, dest, base) != 0)
		err = errorFromErrno(errno);
	if (err != Error::None && out >= 0)
		unlinkat(dest, tmp, 0);
	if (in >= 0)
		close(in);
	if (dest != side)
		close(dest);
	return err;
}

Error writeUnpacked(const WalkContext &ctx, const char *output_path)
{
	Buf side{};
	if (!bufPuts(side, output_path) || !bufPuts(side, ".unpacked") || !bufPut(side, 0)) {
		bufFree(side);
		return Error::OutOfMemory;
	}
	Error err = makePath(AT_FDCWD, side.data);
	int fd = -1;
	if (err == Error::None) {
		fd = open(side.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			err = errorFromErrno(errno);
	}
	bufFree(side);
	for (size_t i = 0; err == Error::None && i < ctx.entries.len; i++)
		if (ctx.entries[i].should_unpack)
			err = unpackFile(ctx.source_dir, fd, ctx.paths.data + ctx.entries[i].relative_path);
	if (fd >= 0)
		close(fd);
	return err;
}

Error writeData(Output &out, const WalkContext &ctx, const Buf &header)
{
	unsigned char len_bytes[8];
	for (int i = 0; i < 8; i++)
		len_bytes[i] = static_cast<unsigned char>(uint64_t(header.len) >> (8 * i));
	static const char zeros[4] = {0, 0, 0, 0};
	Error err = put(out, len_bytes, 8);
	if (err == Error::None)
		err = put(out, header.data, header.len);
	if (err == Error::None)
		err = put(out, zeros, size_t(calculatePadding(8 + uint64_t(header.len))));
	for (size_t i = 0; err == Error::None && i < ctx.entries.len; i++) {
		const FileToWrite &f = ctx.entries[i];
		if (f.should_unpack)
			continue;
		int fd = openat(ctx.source_dir, ctx.paths.data + f.relative_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		if (fd < 0)
			return errorFromErrno(errno);
		err = copyExact(out, fd, f.size);
		close(fd);
	}
	return err == Error::None ? flush(out) : err;
}

} // namespace

// The archive goes to a temporary file beside the output and replaces the
// output by a rename once the archive and the side directory are complete.
Error writeArchive(const WalkContext &ctx, const char *output_path, const Buf &header)
{
	const char *slash = std::strrchr(output_path, '/');
	const char *base = slash ? slash + 1 : output_path;
	if (!*base)
		return Error::IsDir;
	Buf dir{};
	bool ok = slash ? bufAppend(dir, output_path, slash == output_path ? 1 : size_t(slash - output_path))
			: bufPut(dir, '.');
	if (!ok || !bufPut(dir, 0)) {
		bufFree(dir);
		return Error::OutOfMemory;
	}
	int dir_fd = open(dir.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
	bufFree(dir);
	if (dir_fd < 0)
		return errorFromErrno(errno);
	// A directory in the way would only show at the final rename.
	struct stat st;
	if (fstatat(dir_fd, base, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
		close(dir_fd);
		return Error::IsDir;
	}
	char tmp[kTempName];
	auto *out = static_cast<Output *>(memAlloc(sizeof(Output)));
	Error err = out ? Error::None : Error::OutOfMemory;
	if (err == Error::None)
		err = createTemp(dir_fd, base, 0666, tmp, sizeof tmp, &out->fd);
	if (err != Error::None) {
		memFree(out);
		close(dir_fd);
		return err;
	}
	out->used = 0;
	err = writeData(*out, ctx, header);
	if (err == Error::None) {
		bool any = false;
		for (size_t i = 0; i < ctx.entries.len; i++)
			any = any || ctx.entries[i].should_unpack;
		if (any)
			err = writeUnpacked(ctx, output_path);
	}
	if (close(out->fd) != 0 && err == Error::None)
		err = errorFromErrno(errno);
	if (err == Error::None && renameat(dir_fd, tmp, dir_fd, base) != 0)
		err = errorFromErrno(errno);
	if (err != Error::None)
		unlinkat(dir_fd, tmp, 0);
	memFree(out);
	close(dir_fd);
	return err;
}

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
