#ifndef RULESBUILDER_RULESBUILDERPROGRAM_H
#define RULESBUILDER_RULESBUILDERPROGRAM_H

// The rules compiler program: one compilation per process, run as a context
// attached to the local hub or, when no hub takes it, as a standalone one.

// The process's whole run; its exit status (0 when no error was reported).
int rulesBuilderMain(int argc, char** argv);

// The body run inside the context: reads the command line and, when it is
// good, compiles. status becomes 0 on success, 1 on any failure.
void rulesBuilderBody(int& status, int argc, char** argv);

#endif
