// The page: view set-up, policies, load tracking and crashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// 320..2560 by 400..1600 CSS pixels, at most 3000000 of them.
bool viewport_supported(int64_t width, int64_t height);

// What "load" accepts: UTF-8 text that begins with http:// or https://, or
// exactly about:blank.
bool website_allowed(std::string_view url);

// Where the page itself may navigate: http://, https:// or about:.
bool navigation_allowed(const char *uri);

// Whether loading `url` over the page at `current` only moves to a fragment
// of the same document (WebKit then reports no load events).
bool same_document(const char *current, const std::string &url);

// Before GTK starts: rendering settings that live in the environment.
void prepare_rendering();

struct Viewport {
	int64_t width;
	int64_t height;
};

// "open" with the viewport (none when a field is missing) and the optional
// user script.
void open_page(int64_t id, std::optional<Viewport> size, const std::optional<std::string> &script);
void load_page(int64_t id, const std::string &url);

// The answer to a command for a page whose web process has ended.
constexpr const char *page_stopped = "The website stopped rendering. Try a shorter capture.";

// Replies to the waiting load, if any: error `message`, else the recorded
// HTTP error, else ok.
void finish_load(const char *message);
