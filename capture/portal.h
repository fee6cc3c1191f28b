// Calls to the desktop portal: request-style methods that answer through a
// Request object's Response signal, and plain method calls.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

extern const char portal_name[];
extern const char portal_path[];

// Builds the parameter tuple of a request method from its token and one
// caller-supplied argument; returns a floating variant.
using portal_args = GVariant *(*)(const char *token, const void *argument);

// Starts an options dictionary with "handle_token" = `token`, the first
// entry of every request's options.
void request_options(GVariantBuilder *options, const char *token);

// Returns -1 when the call failed (error in `error_out`), -2 after
// portal_leave(), else the response number, with the results dictionary in
// `results_out`.
gint64 portal_request(const char *interface, const char *method, portal_args build,
		      const void *argument, GVariant **results_out, GError **error_out);

// The caller has nothing more to ask: the waiting request is closed at the
// portal (taking its dialog away) and ends with -2, and so does every later
// request, without a call.
void portal_leave();

// A plain call to the portal service on `object`; `fds_out`, when not null,
// receives the descriptors that came with the reply. Null on failure.
GVariant *portal_call(const char *object, const char *interface, const char *method,
		      GVariant *parameters, const GVariantType *reply_type, int timeout,
		      GUnixFDList **fds_out, GError **error_out);
