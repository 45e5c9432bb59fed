#include "replication/distributor/controller.h"

int main()
{
    distributorStart();
    return 0;
}
