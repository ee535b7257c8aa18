// The controller daemon.
#include "daemon/startup.hpp"

int main(int argc, char** argv) { tavrin::main(argc, argv); }
