// The cloud copy service: started by the catalogue store from its service
// list, it copies the versions of stores sent to cloud locations into the
// cloud, in batches per location.

#include "replication/catalogstore/service/cloud/cloudservice.h"
#include "replication/catalogstore/service/servicemain.h"

int main(int argc, char** argv)
{
    return runMetadataService<CloudService>(argc, argv, "catcloudsvc", "The cloud copy service", "Cloud");
}
