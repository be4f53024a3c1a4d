// example-client: calls the running "program" server through IProgram and,
// with -s, stops it afterwards.
#include <err.h>
#include <stdio.h>
#include <string.h>

#include <msgkit/program/IProgram.h>

int main(int argc, char** argv) {
    const bool stop = argc == 2 && strcmp(argv[1], "-s") == 0;
    if (argc > 2 || (argc == 2 && !stop)) errx(2, "usage: example-client [-s]");

    IProgram program;
    if (program.Open() == -1) err(1, "cannot open '%s'", program.name);
    if (program.Func() == -1) err(1, "Func failed");
    printf("Func returned %d\n", program.rc);
    if (stop && program.Complete() == -1) err(1, "cannot stop '%s'", program.name);
    return 0;
}
