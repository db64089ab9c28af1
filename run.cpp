// The program entry: everything happens in webapp's main.
#include "velmora/webapp/webapp.h"

int main(int argc, char** argv) { return velmora::webapp::main(argc, argv); }
