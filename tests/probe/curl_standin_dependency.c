/* The library the unloadable libcurl stand-in needs; the tests leave it behind. */
void kvx_standin_dependency(void) {}
