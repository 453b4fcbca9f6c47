// tessaly: the sysop's toolkit for message areas. See `tessaly --help`.
#include "prog/tessaly/command.h"

int main(int argc, char **argv) { return toolkit::run_toolkit(argc, argv); }
