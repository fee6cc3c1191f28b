// "clicks": left-button presses on an X11 desktop as "click X Y" lines.
#pragma once

int run_clicks();
