// archive-soak WORK CYCLES [SAMPLE_EVERY]: pack-and-read cycles of a changing
// tree in one process. Each cycle rewrites, adds and removes some files of
// WORK/tree (600 names in six folders, up to 64 KiB each; a fixed seed, so
// every run is the same), packs it into
// WORK/out.asar with one unpack pattern, opens the archive, reads every
// packed file back and compares it with the tree, and checks the side files.
// Prints "cycle N rss_anon_kib=R fds=F" at cycle 0 and every SAMPLE_EVERY
// cycles, and exits 1 at the first wrong byte or failed call.
#include "glimsel_archive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace {

struct Packed {
	size_t size;
	unsigned cycle;
};

// Relative path -> how its content was made (content() makes it again), so
// that the driver's own memory does not grow with the tree's bytes.
std::map<std::string, Packed> files;
std::mt19937 rng(15);

long rss_anon_kib()
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (!f)
		return -1;
	char line[256];
	long kib = -1;
	while (std::fgets(line, sizeof line, f))
		if (std::sscanf(line, "RssAnon: %ld", &kib) == 1)
			break;
	std::fclose(f);
	return kib;
}

int open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	int n = 0;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n - 1;  // the listing's own descriptor
}

bool write_file(const std::string &path, const std::string &data)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f)
		return false;
	bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
	return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::string *data)
{
	FILE *f = std::fopen(path.c_str(), "rb");
	if (!f)
		return false;
	data->clear();
	char buf[8192];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		data->append(buf, n);
	std::fclose(f);
	return true;
}

std::string content(size_t size, unsigned cycle)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++)
		s[i] = static_cast<char>((i * 131 + cycle * 7 + size) & 0xff);
	return s;
}

std::string random_path()
{
	static const char *dirs[] = {"", "a/", "a/b/", "c/", "c/d/e/", "f g/"};
	std::string name = dirs[rng() % 6] + std::string("file") + std::to_string(rng() % 100);
	if (rng() % 8 == 0)
		name += ".node";
	return name;
}

// Rewrites, adds and removes a few files of the tree.
bool change_tree(const std::string &root, unsigned cycle)
{
	for (int i = 0; i < 12; i++) {
		std::string rel = random_path();
		if (files.count(rel) && rng() % 3 == 0) {
			if (unlink((root + "/" + rel).c_str()) != 0)
				return false;
			files.erase(rel);
			continue;
		}
		for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
			mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
		size_t size = rng() % 3 ? rng() % 4096 : rng() % 65536;
		if (!write_file(root + "/" + rel, content(size, cycle)))
			return false;
		files[rel] = Packed{size, cycle};
	}
	return true;
}

bool check_archive(const std::string &out)
{
	AsarArchive *archive = asar_open(out.c_str());
	if (!archive)
		return false;
	bool ok = true;
	for (const auto &[rel, made] : files) {
		std::string data = content(made.size, made.cycle);
		bool side = rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".node") == 0;
		if (side) {
			std::string got;
			ok = read_file(out + ".unpacked/" + rel, &got) && got == data;
		} else {
			uint64_t size = 0;
			const uint8_t *buf = asar_read_file(archive, rel.c_str(), &size);
			ok = buf && size == data.size() && std::memcmp(buf, data.data(), size) == 0;
			asar_free_buffer(buf, size);
		}
		if (!ok) {
			std::fprintf(stderr, "archive-soak: %s does not read back\n", rel.c_str());
			break;
		}
	}
	asar_close(archive);
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::fprintf(stderr, "usage: archive-soak WORK CYCLES [SAMPLE_EVERY]\n");
		return 2;
	}
	std::string work = argv[1];
	std::string root = work + "/tree", out = work + "/out.asar";
	long cycles = std::atol(argv[2]);
	long every = argc > 3 ? std::atol(argv[3]) : 50;
	if (mkdir(root.c_str(), 0755) != 0) {
		std::perror("archive-soak: tree");
		return 2;
	}
	const char *patterns[] = {"*.node"};
	for (long cycle = 0; cycle <= cycles; cycle++) {
		if (cycle % every == 0 || cycle == cycles)
			std::printf("cycle %ld rss_anon_kib=%ld fds=%d files=%zu\n", cycle, rss_anon_kib(), open_fds(),
				    files.size());
		std::fflush(stdout);
		if (cycle == cycles)
			break;
		if (!change_tree(root, static_cast<unsigned>(cycle)) || asar_pack(root.c_str(), out.c_str(), patterns, 1) != 1 ||
		    !check_archive(out)) {
			std::fprintf(stderr, "archive-soak: cycle %ld failed\n", cycle);
			return 1;
		}
	}
	return 0;
}
