/*
 * Hands the command line to app::run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return tessaline::app::run(argc, argv); }
