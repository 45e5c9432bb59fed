// The snapshot service: started by the catalogue store from its service list,
// it catalogues the snapshots of the repository and the files they hold.

#include "replication/catalogstore/service/servicemain.h"
#include "replication/catalogstore/service/snapshot/snapshot.h"

int main(int argc, char** argv)
{
    return runMetadataService<Snapshot>(argc, argv, "catsnapshotsvc", "The snapshot service", "Snapshot");
}
