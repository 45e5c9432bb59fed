// A stand-in repository for tests (see freezablestandin.h): the context
// "Repository" in group "Repository", which the node manager freezes and thaws.

#include "test/support/freezablestandin.h"

int main(int argc, char** argv)
{
    return standin::run(argc, argv, QStringLiteral("Repository"), QStringLiteral("Repository Helper"),
                        "usage: repository_helper [--help]\n"
                        "Attaches to the hub as the stand-in repository \"Repository\" until the hub stops.\n");
}
