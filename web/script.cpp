// "eval": the host's script in the page's main world, answered within a bound.
#include "script.h"

#include "reply.h"
#include "state.h"

namespace {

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
	// The script's value is an argument, so it sees no name of ours.
	std::string body = "return await (async (v) => ({__proto__: null, value: "
	                   "v instanceof Promise ? await v : v}))((";
	body += script;
	body += "\n));";
	return body;
}

static gboolean on_eval_late(gpointer data)
{
	auto *call = static_cast<Call *>(data);
	call->timer = 0;
	call->answered = true;
	reply_error(call->id, "The page script did not finish in time.");
	return G_SOURCE_REMOVE;
}

// The value in the box that eval_body returns.
static JSCValue *unbox(JSCValue *box)
{
	if (!jsc_value_is_object(box))
		return JSC_VALUE(g_object_ref(box));
	return jsc_value_object_get_property(box, "value");
}

static void answer(int64_t id, JSCValue *box, const GError *error)
{
	if (!box)
		return reply_error(id, error && error->message && *error->message ? error->message
		                                                                 : "The page script failed.");
	g_autoptr(JSCValue) value = unbox(box);
	if (!value || jsc_value_is_undefined(value))
		return reply_value(id, "null");
	g_autofree char *json = jsc_value_to_json(value, 0);
	reply_value(id, json ? json : "null");
}

// WebKit reports a result it cannot carry out of the page (a node, a window)
// as an invalid result, which counts as one that has no JSON form. It says
// the same when the web process ends under the script, just before it
// reports the end: the answer waits for that.
static gboolean on_invalid_result(gpointer data)
{
	auto *call = static_cast<Call *>(data);
	if (call->crashes != web.crashes)
		reply_error(call->id, "The website stopped rendering. Try a shorter capture.");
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
	call->timer = g_timeout_add_seconds(eval_limit, on_eval_late, call);
	webkit_web_view_call_async_javascript_function(web.view, body.c_str(), -1, nullptr, nullptr,
		nullptr, nullptr, on_script_done, call);
}
