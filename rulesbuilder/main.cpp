#include "rulesbuilder/rulesbuilderprogram.h"

int main(int argc, char** argv)
{
    return rulesBuilderMain(argc, argv);
}
