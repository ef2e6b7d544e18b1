// ovusbd: USB sharing server.
#include "ovusbd/server/startup.h"

int main(int argc, char** argv) { return runServer(argc, argv); }
