/*
 * Program entry: runs the whole daemon with default core settings and returns its exit status.
 */
#include "calvixd/app/daemon.h"

int main()
{
    return DaemonMain();
}
