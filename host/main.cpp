#include "host/host.h"

int main(int argc, char** argv) { return kvx::host::kvx_main(argc, argv); }
