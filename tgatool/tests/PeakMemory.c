/* PeakMemory.c - runs a command and writes its peak resident memory (getrusage's ru_maxrss, in
 * bytes) to a file: tga_peak_memory PEAK_FILE COMMAND [ARGUMENTS...]. Its exit status is the
 * command's.
 *
 * A process's ru_maxrss counts the memory of the process it was forked from until it calls
 * exec, so a large test runner cannot measure a small child itself: this small program forks
 * the command instead. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: tga_peak_memory PEAK_FILE COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("tga_peak_memory: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror("tga_peak_memory: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("tga_peak_memory: wait4");
        return 2;
    }
    FILE* peak = fopen(argv[1], "w");
    if (peak == NULL || fprintf(peak, "%ld\n", usage.ru_maxrss * 1024L) < 0 || fclose(peak) != 0) {
        perror("tga_peak_memory: the peak file");
        return 2;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
