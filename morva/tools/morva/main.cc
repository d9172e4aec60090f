#include "morva/tools/morva/host_main.h"

int main(int argc, char** argv) { return morva::tools::HostMain(argc, argv); }
