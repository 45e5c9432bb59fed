// The version service: started by the catalogue store from its service list,
// it catalogues the versions of the repository's events.

#include "replication/catalogstore/service/servicemain.h"
#include "replication/catalogstore/service/version/version.h"

int main(int argc, char** argv)
{
    return runMetadataService<Version>(argc, argv, "catversionsvc", "The version service", "Version");
}
