/*
 * Passes the command line to serviceShellMain, whose result becomes the exit code.
 */
#include "hub/hubservice.h"

int main(int argc, char** argv)
{
    return serviceShellMain(argc, argv);
}
