// "screenshot": one picture through the portal, stored at --output.
#pragma once

int run_screenshot(int argc, char **argv);
