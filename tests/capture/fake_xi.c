/* A libXi.so.6 that lacks XISelectEvents, for the "libraries missing" case. */
int XIQueryVersion(void *display, int *major, int *minor)
{
	(void)display;
	*major = 2;
	*minor = 2;
	return 0;
}
