/*
 * Entry point that hands control to morvane::run, which ends the process itself.
 */
#include "lib/lib.h"

int main() { morvane::run(); }
