/* A stand-in for libonnxruntime.so.1 that reaches the start-up paths a real
 * runtime never takes. It only knows the calls of start-up and shutdown.
 * Environment:
 *   FAKE_ORT_VERSION  highest table version offered (default 23)
 *   FAKE_ORT_REFUSE   name of the one call that fails, with a three-line message
 *   FAKE_ORT_LOG      file that gets one line per call, and "live N" at exit
 * Built with FAKE_ORT_NO_API_BASE, the entry point has another name. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Common type for the table's slots. A caller has to convert a slot back to the function's real
   type before calling it. */
typedef void (*entry)(void);
typedef struct status { char message[160]; } status;
/* Stands for an environment, options, memory info or session alike. The text identifies it in the
   log on release; for a session it is the model path, from which the input and output names are
   made. */
typedef struct object { char what[600]; } object;

/* Callers go through these pointers directly, so the order of the fields is part of the interface. */
typedef struct allocator {
	uint32_t version;
	void *(*Alloc)(struct allocator *self, size_t size);
	void (*Free)(struct allocator *self, void *p);
	const void *(*Info)(const struct allocator *self);
} allocator;

typedef struct api_base {
	const void *(*GetApi)(uint32_t version);
	const char *(*GetVersionString)(void);
} api_base;

/* Callers find a function by its position; 100 is the highest one filled in, hence 101 slots. */
static entry table[101];
/* Objects from make and strings from name that are not yet released. Statuses are not counted. */
static int live;

static void note(const char *format, ...)
{
	const char *path = getenv("FAKE_ORT_LOG");
	if (!path)
		return;
	/* Opened and closed for each line, so that what was logged is on disk even if the process
	   aborts next. */
	FILE *f = fopen(path, "a");
	if (!f)
		return;
	va_list args;
	va_start(args, format);
	vfprintf(f, format, args);
	va_end(args);
	fputc('\n', f);
	fclose(f);
}

/* Returns NULL, which means success in this interface, unless the environment names this call.
   Otherwise the caller owns the status and gives it back through ReleaseStatus. */
static status *refuse(const char *call)
{
	const char *name = getenv("FAKE_ORT_REFUSE");
	if (!name || strcmp(name, call) != 0)
		return NULL;
	status *s = malloc(sizeof *s);
	/* Mixed line endings on purpose of the three-line text: a caller that prints messages meets
	   both \n and \r\n. */
	snprintf(s->message, sizeof s->message, "The fake runtime refuses %s.\nSecond line.\r\nThird line.", call);
	return s;
}

static void *make(const char *what)
{
	object *o = malloc(sizeof *o);
	snprintf(o->what, sizeof o->what, "%s", what);
	live++;
	return o;
}

/* Logs before the null check, so releasing null leaves a "(null)" line but does not change the
   live count. */
static void drop(const char *call, object *o)
{
	note("%s %s", call, o ? o->what : "(null)");
	if (!o)
		return;
	live--;
	free(o);
}

static void unexpected(void)
{
	fputs("fake runtime: a call it does not know\n", stderr);
	abort();
}

static void *alloc_bytes(allocator *self, size_t size)
{
	(void)self;
	return malloc(size);
}

/* Logs the block as text, so p must be a terminated string such as name hands out. The decrement
   pairs with the increment there, as alloc_bytes does not count. */
static void free_bytes(allocator *self, void *p)
{
	(void)self;
	note("Free %s", (char *)p);
	live--;
	free(p);
}

static allocator default_allocator = {23, alloc_bytes, free_bytes, NULL};

static const char *GetErrorMessage(const status *s) { return s->message; }

static status *CreateEnv(int level, const char *logid, void **out)
{
	/* Logging comes before the refusal here and in the other calls that can fail, so a refused
	   call is in the log too. The out pointer is written only on success. */
	note("CreateEnv %d %s", level, logid);
	status *s = refuse("CreateEnv");
	if (!s)
		*out = make("env");
	return s;
}

static status *CreateSession(const void *env, const char *path, const void *options, void **out)
{
	(void)env;
	(void)options;
	note("CreateSession %s", path);
	status *s = refuse("CreateSession");
	if (!s)
		*out = make(path);
	return s;
}

static status *CreateSessionOptions(void **out)
{
	note("CreateSessionOptions");
	status *s = refuse("CreateSessionOptions");
	if (!s)
		*out = make("options");
	return s;
}

static status *DisableMemPattern(void *options)
{
	(void)options;
	note("DisableMemPattern");
	return refuse("DisableMemPattern");
}

static status *DisableCpuMemArena(void *options)
{
	(void)options;
	note("DisableCpuMemArena");
	return refuse("DisableCpuMemArena");
}

static status *SetSessionGraphOptimizationLevel(void *options, int level)
{
	(void)options;
	note("SetSessionGraphOptimizationLevel %d", level);
	return refuse("SetSessionGraphOptimizationLevel");
}

static status *SetIntraOpNumThreads(void *options, int threads)
{
	(void)options;
	note("SetIntraOpNumThreads %d", threads);
	return refuse("SetIntraOpNumThreads");
}

/* Builds the name from prefix and model path in memory from the caller's allocator; the index is
   only logged. For "in:" and "m.onnx" the size is 3 + 6 + 1 = 10. */
static status *name(const char *call, const char *prefix, const object *session, size_t index,
		    allocator *a, char **out)
{
	note("%s %s %zu", call, session->what, index);
	status *s = refuse(call);
	if (s)
		return s;
	size_t size = strlen(prefix) + strlen(session->what) + 1;
	*out = a->Alloc(a, size);
	snprintf(*out, size, "%s%s", prefix, session->what);
	live++;
	return NULL;
}

static status *SessionGetInputName(const object *session, size_t index, allocator *a, char **out)
{
	return name("SessionGetInputName", "in:", session, index, a, out);
}

static status *SessionGetOutputName(const object *session, size_t index, allocator *a, char **out)
{
	return name("SessionGetOutputName", "out:", session, index, a, out);
}

static status *CreateCpuMemoryInfo(int type, int mem_type, void **out)
{
	note("CreateCpuMemoryInfo %d %d", type, mem_type);
	status *s = refuse("CreateCpuMemoryInfo");
	if (!s)
		*out = make("memory");
	return s;
}

static status *GetAllocatorWithDefaultOptions(allocator **out)
{
	note("GetAllocatorWithDefaultOptions");
	status *s = refuse("GetAllocatorWithDefaultOptions");
	/* The shared static allocator is handed out, so there is nothing to release and the live count
	   stays as it is. */
	if (!s)
		*out = &default_allocator;
	return s;
}

static void ReleaseEnv(object *o) { drop("ReleaseEnv", o); }
static void ReleaseStatus(status *s) { free(s); }
static void ReleaseMemoryInfo(object *o) { drop("ReleaseMemoryInfo", o); }
static void ReleaseSession(object *o) { drop("ReleaseSession", o); }
static void ReleaseSessionOptions(object *o) { drop("ReleaseSessionOptions", o); }

/* Offers the same table for versions from 1 up to the highest. By default 23 gets the table and 24
   gets NULL; with FAKE_ORT_VERSION set to 0 no version is offered. */
static const void *GetApi(uint32_t version)
{
	note("GetApi %u", version);
	const char *offered = getenv("FAKE_ORT_VERSION");
	uint32_t highest = offered ? (uint32_t)strtoul(offered, NULL, 10) : 23;
	return version >= 1 && version <= highest ? table : NULL;
}

/* Objects still held when the process ends normally. */
__attribute__((destructor)) static void report_live(void)
{
	/* Reached on return from main or exit, but not after abort, so a missing line also tells how
	   the process ended. */
	note("live %d", live);
}

static const char *GetVersionString(void) { return "0.0.0-fake"; }

static const api_base base = {GetApi, GetVersionString};

static void fill_table(void)
{
	/* The whole table is set first and the known calls then replace their slots; the other way
	   round would wipe them out. */
	for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
		table[i] = unexpected;
	table[2] = (entry)GetErrorMessage;
	table[3] = (entry)CreateEnv;
	table[7] = (entry)CreateSession;
	table[10] = (entry)CreateSessionOptions;
	table[17] = (entry)DisableMemPattern;
	table[19] = (entry)DisableCpuMemArena;
	table[23] = (entry)SetSessionGraphOptimizationLevel;
	table[24] = (entry)SetIntraOpNumThreads;
	table[36] = (entry)SessionGetInputName;
	table[37] = (entry)SessionGetOutputName;
	table[69] = (entry)CreateCpuMemoryInfo;
	table[78] = (entry)GetAllocatorWithDefaultOptions;
	table[92] = (entry)ReleaseEnv;
	table[93] = (entry)ReleaseStatus;
	table[94] = (entry)ReleaseMemoryInfo;
	table[95] = (entry)ReleaseSession;
	table[100] = (entry)ReleaseSessionOptions;
}

#ifdef FAKE_ORT_NO_API_BASE
/* Renames the definition below, so that looking up the usual entry point in the built library
   fails. */
#define OrtGetApiBase OrtGetApiBaseNotHere
#endif

__attribute__((visibility("default"))) const api_base *OrtGetApiBase(void)
{
	/* Callers get at GetApi only through the returned base, so the table is filled before they can
	   use it. A repeated call writes the same entries again. */
	fill_table();
	return &base;
}
