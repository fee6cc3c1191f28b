// Header text: a strict JSON reader that builds the entry tree in one pass.
//
// Failures of the text itself (UnexpectedEndOfInput, SyntaxError,
// DuplicateField) stop the pass where they are found. Failures of shape
// (InvalidHeader, InvalidCharacter, Overflow) are remembered, the first one
// in document order, and reported only once the whole text has read as JSON.
// Nesting deeper than kMaxNesting stops the pass with InvalidHeader.
#include "asar.h"

#include <string_view>

namespace {

// What the value being read means to the tree.
enum Role : uint8_t { RoleAny, RoleTop, RoleTopFiles, RoleNode, RoleDirFiles, RoleSize, RoleOffset };

enum FrameKind : uint8_t { FrameArray, FrameObject, FrameTop, FrameDir, FrameNode };

// StateFirst: after the opening bracket; StateNext: after a comma;
// StateAfter: after a member or element.
enum FrameState : uint8_t { StateFirst, StateNext, StateAfter };

enum : uint8_t { SeenFiles = 1, SeenSize = 2, SeenOffset = 4 };

struct Frame {
	FrameKind kind;
	FrameState state;
	uint8_t seen;
	bool size_ok;
	bool offset_ok;
	uint32_t entry;	    // FrameDir: the directory; FrameNode: the entry it defines
	uint32_t object;    // id of the object for the duplicate check of other keys
	uint64_t size;
	uint32_t offset_at; // decoded "offset" string in scratch
	uint32_t offset_len;
	size_t scratch_at;  // scratch and keys as the object found them
	size_t keys_at;
};

// A key of an object that is not a directory object, for the duplicate check.
struct Key {
	uint32_t parent;
	uint32_t name_off;
	uint32_t name_len;
	uint32_t hash;
};

struct Parser {
	const unsigned char *p;
	const unsigned char *end;
	Header *header;
	Vec<Frame> stack;
	Buf scratch;
	Vec<Key> keys;
	NameIndex key_index;
	uint32_t next_object;
	Error shape;
};

void noteShape(Parser &ps, Error err)
{
	if (ps.shape == Error::None)
		ps.shape = err;
}

void skipSpace(Parser &ps)
{
	while (ps.p < ps.end && (*ps.p == ' ' || *ps.p == '\t' || *ps.p == '\n' || *ps.p == '\r'))
		ps.p++;
}

int hexValue(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

Error readHex4(Parser &ps, uint32_t *out)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++) {
		if (ps.p == ps.end)
			return Error::UnexpectedEndOfInput;
		int d = hexValue(*ps.p++);
		if (d < 0)
			return Error::SyntaxError;
		v = v << 4 | uint32_t(d);
	}
	*out = v;
	return Error::None;
}

bool putCodePoint(Buf *out, uint32_t cp)
{
	if (!out)
		return true;
	char b[4];
	size_t n;
	if (cp < 0x80) {
		b[0] = char(cp);
		n = 1;
	} else if (cp < 0x800) {
		b[0] = char(0xc0 | cp >> 6);
		b[1] = char(0x80 | (cp & 0x3f));
		n = 2;
	} else if (cp < 0x10000) {
		b[0] = char(0xe0 | cp >> 12);
		b[1] = char(0x80 | (cp >> 6 & 0x3f));
		b[2] = char(0x80 | (cp & 0x3f));
		n = 3;
	} else {
		b[0] = char(0xf0 | cp >> 18);
		b[1] = char(0x80 | (cp >> 12 & 0x3f));
		b[2] = char(0x80 | (cp >> 6 & 0x3f));
		b[3] = char(0x80 | (cp & 0x3f));
		n = 4;
	}
	return bufAppend(*out, b, n);
}

// After a backslash: one escape, decoded into out.
Error readEscape(Parser &ps, Buf *out)
{
	if (ps.p == ps.end)
		return Error::UnexpectedEndOfInput;
	unsigned char c = *ps.p++;
	char plain;
	switch (c) {
	case '"': plain = '"'; break;
	case '\\': plain = '\\'; break;
	case '/': plain = '/'; break;
	case 'b': plain = '\b'; break;
	case 'f': plain = '\f'; break;
	case 'n': plain = '\n'; break;
	case 'r': plain = '\r'; break;
	case 't': plain = '\t'; break;
	case 'u': {
		uint32_t cp;
		Error err = readHex4(ps, &cp);
		if (err != Error::None)
			return err;
		if (cp >= 0xdc00 && cp <= 0xdfff)
			return Error::SyntaxError;
		if (cp >= 0xd800 && cp <= 0xdbff) {
			// A high surrogate must be followed by an escaped low one.
			for (char want : {'\\', 'u'}) {
				if (ps.p == ps.end)
					return Error::UnexpectedEndOfInput;
				if (*ps.p++ != want)
					return Error::SyntaxError;
			}
			uint32_t lo;
			err = readHex4(ps, &lo);
			if (err != Error::None)
				return err;
			if (lo < 0xdc00 || lo > 0xdfff)
				return Error::SyntaxError;
			cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
		}
		return putCodePoint(out, cp) ? Error::None : Error::OutOfMemory;
	}
	default:
		return Error::SyntaxError;
	}
	return !out || bufPut(*out, plain) ? Error::None : Error::OutOfMemory;
}

// One UTF-8 sequence of two to four bytes starting at p, checked strictly.
Error readUtf8(Parser &ps, Buf *out)
{
	const unsigned char *start = ps.p;
	unsigned char c = *ps.p++;
	unsigned char lo, hi;
	int more = utf8Continuations(c, &lo, &hi);
	if (more == 0)
		return Error::SyntaxError;
	for (int i = 0; i < more; i++) {
		if (ps.p == ps.end)
			return Error::UnexpectedEndOfInput;
		unsigned char b = *ps.p++;
		if (b < lo || b > hi)
			return Error::SyntaxError;
		lo = 0x80;
		hi = 0xbf;
	}
	return !out || bufAppend(*out, start, size_t(ps.p - start)) ? Error::None : Error::OutOfMemory;
}

// A string starting at its opening quote; decoded into out when given.
Error readString(Parser &ps, Buf *out)
{
	ps.p++;
	for (;;) {
		const unsigned char *run = ps.p;
		while (ps.p < ps.end && *ps.p >= 0x20 && *ps.p < 0x80 && *ps.p != '"' && *ps.p != '\\')
			ps.p++;
		if (out && ps.p > run && !bufAppend(*out, run, size_t(ps.p - run)))
			return Error::OutOfMemory;
		if (ps.p == ps.end)
			return Error::UnexpectedEndOfInput;
		unsigned char c = *ps.p;
		Error err;
		if (c == '"') {
			ps.p++;
			return Error::None;
		} else if (c == '\\') {
			ps.p++;
			err = readEscape(ps, out);
		} else if (c < 0x20) {
			return Error::SyntaxError;
		} else {
			err = readUtf8(ps, out);
		}
		if (err != Error::None)
			return err;
	}
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A number; *is_size tells whether it is an integer from 0 to 2^63 - 1.
// One or more digits, as after a decimal point or an exponent mark.
Error readDigits(Parser &ps)
{
	if (ps.p == ps.end)
		return Error::UnexpectedEndOfInput;
	if (!isDigit(*ps.p))
		return Error::SyntaxError;
	while (ps.p < ps.end && isDigit(*ps.p))
		ps.p++;
	return Error::None;
}

Error readNumber(Parser &ps, bool *is_size, uint64_t *value)
{
	bool neg = false, big = false, integer = true;
	uint64_t v = 0;
	if (*ps.p == '-') {
		neg = true;
		if (++ps.p == ps.end)
			return Error::UnexpectedEndOfInput;
	}
	if (*ps.p == '0') {
		ps.p++;
	} else if (isDigit(*ps.p)) {
		while (ps.p < ps.end && isDigit(*ps.p)) {
			auto d = uint64_t(*ps.p++ - '0');
			if (v > (uint64_t(INT64_MAX) - d) / 10)
				big = true;
			else
				v = v * 10 + d;
		}
	} else {
		return Error::SyntaxError;
	}
	if (ps.p < ps.end && *ps.p == '.') {
		integer = false;
		ps.p++;
		Error err = readDigits(ps);
		if (err != Error::None)
			return err;
	}
	if (ps.p < ps.end && (*ps.p == 'e' || *ps.p == 'E')) {
		integer = false;
		ps.p++;
		if (ps.p < ps.end && (*ps.p == '+' || *ps.p == '-'))
			ps.p++;
		Error err = readDigits(ps);
		if (err != Error::None)
			return err;
	}
	*is_size = integer && !big && (!neg || v == 0);
	*value = v;
	return Error::None;
}

Error readWord(Parser &ps, const char *word)
{
	for (; *word; word++) {
		if (ps.p == ps.end)
			return Error::UnexpectedEndOfInput;
		if (*ps.p++ != static_cast<unsigned char>(*word))
			return Error::SyntaxError;
	}
	return Error::None;
}

Error pushFrame(Parser &ps, FrameKind kind, uint32_t entry)
{
	// Deeper text is refused at once: each level costs a frame, so a
	// header of nothing but brackets would take many times its length.
	if (ps.stack.len >= kMaxNesting)
		return Error::InvalidHeader;
	Frame f{};
	f.kind = kind;
	f.state = StateFirst;
	f.entry = entry;
	f.object = ps.next_object++;
	f.scratch_at = ps.scratch.len;
	f.keys_at = ps.keys.len;
	return vecPush(ps.stack, f) ? Error::None : Error::OutOfMemory;
}

Frame &top(Parser &ps) { return ps.stack[ps.stack.len - 1]; }

// Starts the value at p: scalars are read whole, containers push a frame.
Error beginValue(Parser &ps, Role role, uint32_t entry)
{
	if (ps.p == ps.end)
		return Error::UnexpectedEndOfInput;
	unsigned char c = *ps.p;
	if (c == '{') {
		ps.p++;
		switch (role) {
		case RoleTop: return pushFrame(ps, FrameTop, 0);
		case RoleTopFiles:
		case RoleDirFiles: return pushFrame(ps, FrameDir, entry);
		case RoleNode: return pushFrame(ps, FrameNode, entry);
		default: return pushFrame(ps, FrameObject, 0);
		}
	}
	if (role == RoleTop || role == RoleTopFiles || role == RoleDirFiles)
		noteShape(ps, Error::InvalidHeader);
	if (role == RoleNode)
		ps.header->entries[entry].kind = EntryKind::Ignored;
	if (c == '[') {
		ps.p++;
		return pushFrame(ps, FrameArray, 0);
	}
	if (c == '"') {
		if (role != RoleOffset)
			return readString(ps, nullptr);
		auto at = ps.scratch.len;
		Error err = readString(ps, &ps.scratch);
		Frame &f = top(ps);
		f.offset_at = uint32_t(at);
		f.offset_len = uint32_t(ps.scratch.len - at);
		f.offset_ok = true;
		return err;
	}
	if (c == '-' || isDigit(c)) {
		bool is_size = false;
		uint64_t v = 0;
		Error err = readNumber(ps, &is_size, &v);
		if (role == RoleSize) {
			top(ps).size_ok = is_size;
			top(ps).size = v;
		}
		return err;
	}
	if (c == 't')
		return readWord(ps, "true");
	if (c == 'f')
		return readWord(ps, "false");
	if (c == 'n')
		return readWord(ps, "null");
	return Error::SyntaxError;
}

Error expectColon(Parser &ps)
{
	skipSpace(ps);
	if (ps.p == ps.end)
		return Error::UnexpectedEndOfInput;
	if (*ps.p++ != ':')
		return Error::SyntaxError;
	skipSpace(ps);
	return Error::None;
}

// A key of a directory object becomes a pending entry of that directory.
Error readDirKey(Parser &ps, uint32_t dir, uint32_t *entry)
{
	Header &h = *ps.header;
	size_t at = h.names.len;
	Error err = readString(ps, &h.names);
	if (err != Error::None)
		return err;
	size_t len = h.names.len - at;
	err = expectColon(ps);
	if (err != Error::None)
		return err;
	uint32_t hash = hashName(h.entries[dir].hash, h.names.data + at, len);
	if (indexFind(h.files, h.entries.data, h.names.data, dir, h.names.data + at, len, hash) != kNoNode)
		return Error::DuplicateField;
	Entry e{dir, uint32_t(at), uint32_t(len) & 0x3fffffff, EntryKind::Pending, hash, {0, 0}};
	if (h.entries.len >= kNoNode || !vecPush(h.entries, e))
		return Error::OutOfMemory;
	*entry = uint32_t(h.entries.len - 1);
	return indexInsert(h.files, h.entries.data, *entry) ? Error::None : Error::OutOfMemory;
}

// Any other key: a duplicate check against the keys of the same object.
Error checkKey(Parser &ps, uint32_t object, size_t at)
{
	const char *name = ps.scratch.data + at;
	size_t len = ps.scratch.len - at;
	uint32_t hash = hashName(object, name, len);
	if (indexFind(ps.key_index, ps.keys.data, ps.scratch.data, object, name, len, hash) != kNoNode)
		return Error::DuplicateField;
	if (ps.keys.len >= kNoNode || !vecPush(ps.keys, Key{object, uint32_t(at), uint32_t(len), hash}))
		return Error::OutOfMemory;
	return indexInsert(ps.key_index, ps.keys.data, uint32_t(ps.keys.len - 1)) ? Error::None : Error::OutOfMemory;
}

// Reads the key at p and the colon; tells what its value means.
Error readMember(Parser &ps, Role *role, uint32_t *entry)
{
	Frame &f = top(ps);
	*role = RoleAny;
	*entry = 0;
	if (f.kind == FrameDir) {
		*role = RoleNode;
		return readDirKey(ps, f.entry, entry);
	}
	size_t at = ps.scratch.len;
	Error err = readString(ps, &ps.scratch);
	if (err == Error::None)
		err = expectColon(ps);
	if (err != Error::None)
		return err;
	std::string_view key(ps.scratch.data + at, ps.scratch.len - at);
	uint8_t bit = 0;
	if (f.kind == FrameTop && key == "files") {
		bit = SeenFiles;
		*role = RoleTopFiles;
	} else if (f.kind == FrameNode && key == "files") {
		bit = SeenFiles;
		*role = RoleDirFiles;
		*entry = f.entry;
		ps.header->entries[f.entry].kind = EntryKind::Dir;
	} else if (f.kind == FrameNode && key == "size") {
		bit = SeenSize;
		*role = RoleSize;
	} else if (f.kind == FrameNode && key == "offset") {
		bit = SeenOffset;
		*role = RoleOffset;
	}
	if (!bit)
		return checkKey(ps, f.object, at);
	ps.scratch.len = at;
	if (f.seen & bit)
		return Error::DuplicateField;
	f.seen |= bit;
	return Error::None;
}

// A node object has ended: decide what its entry is.
void finishNode(Parser &ps, const Frame &f)
{
	Entry &e = ps.header->entries[f.entry];
	if (f.seen & SeenFiles)
		return;
	e.kind = EntryKind::Ignored;
	if (!(f.seen & SeenSize))
		return;
	if (!(f.seen & SeenOffset) || !f.size_ok || !f.offset_ok) {
		noteShape(ps, Error::InvalidHeader);
		return;
	}
	uint64_t offset;
	Error err = parseOffset(ps.scratch.data + f.offset_at, f.offset_len, &offset);
	if (err != Error::None) {
		noteShape(ps, err);
		return;
	}
	e.kind = EntryKind::File;
	e.file = FileEntry{f.size, offset};
}

void closeObject(Parser &ps)
{
	Frame f = top(ps);
	ps.stack.len--;
	if (f.kind == FrameTop && !(f.seen & SeenFiles))
		noteShape(ps, Error::InvalidHeader);
	if (f.kind == FrameNode)
		finishNode(ps, f);
	// Without keys of its own in the duplicate index, nothing the object
	// left in scratch is needed any more.
	if (ps.keys.len == f.keys_at)
		ps.scratch.len = f.scratch_at;
}

// One step inside the innermost open array or object.
Error step(Parser &ps)
{
	Frame &f = top(ps);
	unsigned char c = *ps.p;
	char close = f.kind == FrameArray ? ']' : '}';
	if (f.state == StateAfter) {
		if (c == ',') {
			ps.p++;
			f.state = StateNext;
			return Error::None;
		}
		if (c != close)
			return Error::SyntaxError;
		ps.p++;
		closeObject(ps);
		return Error::None;
	}
	if (c == close && f.state == StateFirst) {
		ps.p++;
		closeObject(ps);
		return Error::None;
	}
	f.state = StateAfter;
	if (f.kind == FrameArray)
		return beginValue(ps, RoleAny, 0);
	if (c != '"')
		return Error::SyntaxError;
	Role role;
	uint32_t entry;
	Error err = readMember(ps, &role, &entry);
	return err != Error::None ? err : beginValue(ps, role, entry);
}

Error parseText(Parser &ps)
{
	skipSpace(ps);
	Error err = beginValue(ps, RoleTop, 0);
	while (err == Error::None && ps.stack.len) {
		skipSpace(ps);
		if (ps.p == ps.end)
			return Error::UnexpectedEndOfInput;
		err = step(ps);
	}
	if (err != Error::None)
		return err;
	skipSpace(ps);
	if (ps.p != ps.end)
		return Error::SyntaxError;
	return ps.shape;
}

} // namespace

Error parseHeader(Header &header, const char *text, size_t len)
{
	header = Header{};
	Entry root{kNoNode, 0, 0, EntryKind::Dir, 0, {0, 0}};
	// A file entry takes some 30 bytes of text or more: reserving by the
	// text's length up front spares most copies of regrowth.
	if (!vecPush(header.entries, root) || !bufReserve(header.names, len / 2 + 16) ||
	    !vecReserve(header.entries, len / 32 + 16)) {
		deinitHeader(header);
		return Error::OutOfMemory;
	}
	Parser ps{};
	ps.p = reinterpret_cast<const unsigned char *>(text);
	ps.end = ps.p + len;
	ps.header = &header;
	Error err = parseText(ps);
	vecFree(ps.stack);
	vecFree(ps.keys);
	indexFree(ps.key_index);
	bufFree(ps.scratch);
	if (err != Error::None)
		deinitHeader(header);
	return err;
}
