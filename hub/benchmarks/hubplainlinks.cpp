// The hub program with its links between hubs in the clear, for the benchmark
// of those links only: run beside the hub program itself, it shows what
// encryption costs. Nothing else starts it.

#include "hub/hubmpxconnection.h"
#include "hub/hubservice.h"

int main(int argc, char** argv)
{
    HubMpxConnection::setEncrypted(false);
    return serviceShellMain(argc, argv);
}
