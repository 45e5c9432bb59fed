#include "filterdriver/fuse/qfservice.h"

int main(int argc, char** argv)
{
    return QfServiceMain(argc, argv);
}
