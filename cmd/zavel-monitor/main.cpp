#include "internal/agent/agent.h"

int main(int argc, char** argv) { return zavel::agent::Main(argc, argv); }
