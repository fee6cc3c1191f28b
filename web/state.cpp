// Process-wide state of glimsel-web.
#include "state.h"

Web web;

void end_program()
{
	web.ended = true;
	if (web.loop)
		g_main_loop_quit(web.loop);
}
