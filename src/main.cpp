/*
 * Hands the command line unchanged to tessmaril_lib::run; main adds nothing of its own.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { tessmaril_lib::run(argc, argv); }
