// A stand-in catalogue store for tests (see freezablestandin.h): the context
// "CatalogStore" in group "CatalogStore", which the node manager freezes and
// thaws.

#include "test/support/freezablestandin.h"

int main(int argc, char** argv)
{
    return standin::run(argc, argv, QStringLiteral("CatalogStore"), QStringLiteral("Catalog Store Helper"),
                        "usage: catalogstore_helper [--help]\n"
                        "Attaches to the hub as the stand-in catalogue store \"CatalogStore\" until the hub stops.\n");
}
