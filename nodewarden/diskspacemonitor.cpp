#include "nodewarden/diskspacemonitor.h"

QString const DiskSpaceMonitor::THREAD_NAME = QStringLiteral("Node Manager Monitor");

DiskSpaceMonitor::DiskSpaceMonitor(QString const& name) : WardenThread(name) {}
