#include "commands/commands.hpp"

int main(int argc, char** argv) { return vanta::run_cli(argc, argv); }
