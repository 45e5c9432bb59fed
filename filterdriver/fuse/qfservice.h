#ifndef FILTERDRIVER_FUSE_QFSERVICE_H
#define FILTERDRIVER_FUSE_QFSERVICE_H

// The capturefilter program: without an argument it runs the capture daemon
// in the foreground (as its supervisor expects); "install", "uninstall",
// "start" and "stop" manage its service "QuarnCapture" (unit
// "quarncapture.service"). Returns the exit code.
int QfServiceMain(int argc, char** argv);

#endif
