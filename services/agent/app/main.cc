#include "services/agent/app/app.h"

int main(int argc, char** argv) { return vt::app::Main(argc, argv); }
