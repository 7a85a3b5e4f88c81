/*
 * Program entry: runs calvenmoor::run and returns its result as the exit status.
 */
#include "app/startup.hpp"

int main() { return calvenmoor::run(); }
