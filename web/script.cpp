// "eval": the host's script in the page's main world, answered within a bound.
#include "script.h"

#include "page.h"
#include "reply.h"
#include "state.h"

#include <cstring>
#include <malloc.h>

namespace {

const char *const too_large = "The script's result is too large.";

// An answer longer than this gives its memory back to the system at once.
constexpr gsize trim_above = gsize{1} << 20;

// One "eval" under way: answered by its completion or by its time limit,
// whichever comes first; freed by the completion.
struct Call {
	int64_t id;
	guint timer;
	bool answered;
	int crashes;  // web.crashes when it started
};

} // namespace

std::string eval_body(std::string_view script)
{
	// The script's value is an argument, so it sees no name of ours. A
	// promise is awaited until it settles or its document goes away. A DOM
	// node or window anywhere in the value, a cycle or a BigInt leave no JSON
	// (null); a text too long to make, or too deep, counts as too large.
	std::string body =
		"return await (async (v) => {"
		"v = v instanceof Promise ? (await new Promise((ok, no) => {"
		"const gone = () => no(\"";
	body += page_left;
	body += "\");"
		"addEventListener(\"pagehide\", gone);"
		"(async () => {"
		"try { ok({__proto__: null, v: await v}); } catch (e) { no(e); }"
		"finally { removeEventListener(\"pagehide\", gone); }"
		"})();"
		"})).v : v;"
		"let json = null, large = false;"
		"try {"
		"json = JSON.stringify(v, (k, x) => {"
		"if (typeof x === \"object\" && x !== null && (x instanceof Node || x instanceof Window)) throw null;"
		"return x;"
		"});"
		"} catch (e) { large = e instanceof RangeError; }"
		"if (typeof json !== \"string\") json = null;"
		"else if (json.length > ";
	body += std::to_string(result_limit);
	body += ") { json = null; large = true; }"
	        "return {__proto__: null, json, large};"
	        "})((";
	body += script;
	body += "\n));";
	return body;
}

namespace {

// One JSON string from text[i] on; i ends after its closing quote.
bool string_at(std::string_view text, size_t &i)
{
	if (i >= text.size() || text[i] != '"')
		return false;
	for (i++; i < text.size(); i++) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c == '"') {
			i++;
			return true;
		}
		if (c < 0x20)
			return false;
		if (c != '\\')
			continue;
		if (++i >= text.size())
			return false;
		if (text[i] == 'u') {
			for (int k = 0; k < 4; k++) {
				if (++i >= text.size() || !g_ascii_isxdigit(text[i]))
					return false;
			}
		} else if (!std::strchr("\"\\/bfnrt", text[i]) || text[i] == 0) {
			return false;
		}
	}
	return false;
}

bool digits_at(std::string_view text, size_t &i)
{
	size_t start = i;
	while (i < text.size() && g_ascii_isdigit(text[i]))
		i++;
	return i > start;
}

bool number_at(std::string_view text, size_t &i)
{
	if (i < text.size() && text[i] == '-')
		i++;
	if (i < text.size() && text[i] == '0')
		i++;
	else if (i >= text.size() || text[i] < '1' || text[i] > '9' || !digits_at(text, i))
		return false;
	if (i < text.size() && text[i] == '.' && !digits_at(text, ++i))
		return false;
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		if (++i < text.size() && (text[i] == '+' || text[i] == '-'))
			i++;
		if (!digits_at(text, i))
			return false;
	}
	return true;
}

bool scalar_at(std::string_view text, size_t &i)
{
	for (std::string_view word : {"true", "false", "null"}) {
		if (text.substr(i, word.size()) == word) {
			i += word.size();
			return true;
		}
	}
	if (i < text.size() && text[i] == '"')
		return string_at(text, i);
	return number_at(text, i);
}

// A key and its colon, from text[i] on.
bool key_at(std::string_view text, size_t &i)
{
	return string_at(text, i) && i < text.size() && text[i++] == ':';
}

} // namespace

bool json_compact(std::string_view text)
{
	std::string open;  // '[' or '{' of each container not yet closed
	size_t i = 0;
	bool want_value = true;
	for (;;) {
		if (want_value) {
			if (i < text.size() && (text[i] == '[' || text[i] == '{')) {
				char close = text[i] == '[' ? ']' : '}';
				open += text[i++];
				if (i < text.size() && text[i] == close) {
					open.pop_back();
					i++;
					want_value = false;
				} else if (close == '}' && !key_at(text, i)) {
					return false;
				}
				continue;
			}
			if (!scalar_at(text, i))
				return false;
			want_value = false;
			continue;
		}
		if (open.empty())
			return i == text.size();
		if (i >= text.size())
			return false;
		char c = text[i++];
		if (c == ',') {
			if (open.back() == '{' && !key_at(text, i))
				return false;
			want_value = true;
		} else if (c == (open.back() == '[' ? ']' : '}')) {
			open.pop_back();
		} else {
			return false;
		}
	}
}

static gboolean on_eval_late(gpointer data)
{
	auto *call = static_cast<Call *>(data);
	call->timer = 0;
	call->answered = true;
	reply_error(call->id, "The page script did not finish in time.");
	return G_SOURCE_REMOVE;
}

// The JSON text in the box that eval_body returns. Memory that a large
// answer took is given back at once.
static void answer(int64_t id, JSCValue *box, const GError *error)
{
	if (!box)
		return reply_error(id, error && error->message && *error->message ? error->message
		                                                                 : "The page script failed.");
	if (!jsc_value_is_object(box))
		return reply_value(id, "null");
	g_autoptr(JSCValue) large = jsc_value_object_get_property(box, "large");
	if (large && jsc_value_to_boolean(large))
		return reply_error(id, too_large);
	g_autoptr(JSCValue) json = jsc_value_object_get_property(box, "json");
	if (!json || !jsc_value_is_string(json))
		return reply_value(id, "null");
	g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(json);
	gsize size = 0;
	auto *text = static_cast<const char *>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
	std::string_view view(text ? text : "", size);
	if (size > static_cast<gsize>(result_limit))
		reply_error(id, too_large);
	else if (!text || !json_compact(view) || !g_utf8_validate(text, static_cast<gssize>(size), nullptr))
		reply_value(id, "null");
	else
		reply_value(id, view);
	if (size > trim_above) {
		g_clear_pointer(&bytes, g_bytes_unref);
		malloc_trim(0);
	}
}

// WebKit reports a result it cannot carry out of the page (a node, a window)
// as an invalid result, which counts as one that has no JSON form. It says
// the same when the web process ends under the script, just before it
// reports the end: the answer waits for that.
static gboolean on_invalid_result(gpointer data)
{
	auto *call = static_cast<Call *>(data);
	if (call->crashes != web.crashes)
		reply_error(call->id, page_stopped);
	else
		reply_value(call->id, "null");
	delete call;
	return G_SOURCE_REMOVE;
}

static void on_script_done(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *call = static_cast<Call *>(data);
	g_autoptr(GError) error = nullptr;
	g_autoptr(JSCValue) box = webkit_web_view_call_async_javascript_function_finish(
		WEBKIT_WEB_VIEW(source), result, &error);
	if (call->answered) {
		delete call;
		return;
	}
	g_source_remove(call->timer);
	call->answered = true;
	if (!box && g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
		g_idle_add(on_invalid_result, call);
		return;
	}
	answer(call->id, box, error);
	delete call;
}

void eval_script(int64_t id, const std::string &script)
{
	if (!web.view)
		return reply_error(id, "The capture browser is closed.");
	// WebKit would run an empty function in place of a script that is not UTF-8.
	if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr))
		return reply_error(id, "The page script failed.");
	std::string body = eval_body(script);
	auto *call = new Call{id, 0, false, web.crashes};
	call->timer = g_timeout_add(eval_limit * 1000, on_eval_late, call);
	webkit_web_view_call_async_javascript_function(web.view, body.c_str(), -1, nullptr, nullptr,
		nullptr, nullptr, on_script_done, call);
}
